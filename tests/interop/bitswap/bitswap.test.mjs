// Bitswap between our node (p2p-probe --block/--want) and a standard js peer (bitswap_peer.mjs,
// @helia/bitswap) over a private network, on 127.0.0.1: each side fetches a block the other
// serves, and blocks whose bytes do not match their id are refused. Each test starts its peers
// and stops them by pid. P2P_PROBE names the probe.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { start, stopAll, swarmKeyFile, tempDir } from '../common/processes.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const probe = process.env.P2P_PROBE
if (!probe) throw new Error('P2P_PROBE is not set')
const dir = tempDir('tolm-bitswap-')
const swarmKey = swarmKeyFile(dir)
const sha256 = (text) => createHash('sha256').update(text).digest('hex')

const js = (...args) => start(process.execPath, [join(here, 'bitswap_peer.mjs'), ...args], { home: dir })
const ours = (...args) => start(probe, args, { home: dir })

// Starts a listener serving `texts`; resolves with its address and the blocks' ids.
async function serving (listener, texts) {
  const ready = await listener.waitFor((l) => l.event === 'ready')
  const cids = []
  for (const t of texts) cids.push((await listener.waitFor((l) => l.event === 'block' && l.size === Buffer.byteLength(t) && !cids.includes(l.cid))).cid)
  return { addr: ready.multiaddrs.find((m) => m.startsWith('/ip4/127.0.0.1/')), cids }
}

// A block small enough for a want-have to be answered with the block, and one large enough to
// be answered with HAVE first and sent on a want-block.
const small = 'a block from the other side'
const large = 'L'.repeat(3000) + ' ends here'

test('our node fetches blocks that the js peer serves', { timeout: 120000 }, async () => {
  try {
    const { addr, cids } = await serving(js('listen', '--swarm-key', swarmKey, '--block', small, '--block', large), [small, large])
    for (const [i, text] of [small, large].entries()) {
      const dialer = ours('dial', addr, '--swarm-key', swarmKey, '--want', cids[i])
      const code = await dialer.exited
      const want = dialer.lines.find((l) => l.event === 'want')
      assert.equal(code, 0, JSON.stringify(dialer.lines))
      assert.ok(want.ok)
      assert.equal(want.text, text)
      assert.equal(want.sha256, sha256(text))
      assert.equal(want.stored, true)
      const id = dialer.lines.find((l) => l.event === 'identify')
      assert.ok(id.protocols.includes('/ipfs/bitswap/1.2.0'), JSON.stringify(id))
    }
  } finally { stopAll() }
})

test('the js peer fetches blocks that our node serves', { timeout: 120000 }, async () => {
  try {
    const { addr, cids } = await serving(ours('listen', '--swarm-key', swarmKey, '--block', small, '--block', large), [small, large])
    for (const [i, text] of [small, large].entries()) {
      const dialer = js('dial', addr, '--swarm-key', swarmKey, '--want', cids[i])
      const code = await dialer.exited
      const want = dialer.lines.find((l) => l.event === 'want')
      assert.equal(code, 0, JSON.stringify(dialer.lines))
      assert.equal(want.text, text)
      assert.equal(want.sha256, sha256(text))
    }
  } finally { stopAll() }
})

test('a block whose bytes do not match its id is neither returned nor stored', { timeout: 120000 }, async () => {
  try {
    const { addr, cids } = await serving(js('listen', '--swarm-key', swarmKey, '--forge', '--block', small, '--block', large), [small, large])
    for (const cid of cids) {
      const dialer = ours('dial', addr, '--swarm-key', swarmKey, '--want', cid, '--want-timeout', '4')
      const code = await dialer.exited
      const want = dialer.lines.find((l) => l.event === 'want')
      assert.notEqual(code, 0, JSON.stringify(dialer.lines))
      assert.equal(want.ok, false)
      assert.equal(want.stored, false)
      assert.ok(want.refused >= 1, JSON.stringify(want))
      assert.equal(want.text, undefined)
    }
  } finally { stopAll() }
})
