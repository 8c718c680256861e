// Interop of our libp2p host (p2p-probe) with a standard js-libp2p peer (peer.mjs), both ways, on
// 127.0.0.1. Each test starts its peers itself and stops them by pid. P2P_PROBE names the probe.
// Set TOLM_INTEROP_HOLD (seconds) to hold the connection longer under the peer's ping monitor.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { ev, finished as run, start, swarmKeyFile, tempDir } from './common/processes.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const probe = process.env.P2P_PROBE
const hold = Number(process.env.TOLM_INTEROP_HOLD || 12)
const dir = tempDir('tolm-interop-')
const swarmKey = swarmKeyFile(dir, 'swarm.key')
const wrongKey = swarmKeyFile(dir, 'wrong.key')

const js = (...args) => start(process.execPath, [join(here, 'peer.mjs'), ...args], { home: dir })
const ours = (...args) => start(probe, args, { home: dir })

test('our host dials the js peer: identify both ways, ping, echo, reset, ping monitor', { timeout: 300000 }, async () => {
  const listener = js('listen', '--swarm-key', swarmKey)
  try {
    const ready = await listener.waitFor((l) => l.event === 'ready')
    const { code, lines } = await run(ours('dial', ready.multiaddrs[0], '--swarm-key', swarmKey, '--ping', '3',
      '--echo', String(3 * 1024 * 1024), '--streams', '8', '--reset', '--hold', String(hold)))
    assert.equal(code, 0, JSON.stringify(lines))
    const id = ev(lines, 'identify')[0]
    assert.equal(id.peerId, ready.peerId)
    assert.ok(id.protocols.includes('/ipfs/ping/1.0.0'))
    assert.match(id.agentVersion, /js-libp2p/)
    assert.equal(ev(lines, 'ping').filter((p) => p.ok).length, 3)
    assert.ok(ev(lines, 'echo')[0].ok)
    assert.ok(ev(lines, 'reset')[0].ok)
    assert.ok(ev(lines, 'hold')[0].connected)
    // The js peer identified us too, with our signed peer record accepted.
    const theirs = await listener.waitFor((l) => l.event === 'identify')
    assert.ok(theirs.protocols.includes('/tolm/echo/1.0.0'))
    assert.match(theirs.agentVersion, /tolm-agent/)
  } finally {
    await listener.stop()
  }
})

test('the js peer dials our host: identify both ways, ping, echo', { timeout: 120000 }, async () => {
  const listener = ours('listen', '--swarm-key', swarmKey)
  try {
    const ready = await listener.waitFor((l) => l.event === 'ready')
    const { code, lines } = await run(js('dial', ready.multiaddrs[0], '--swarm-key', swarmKey, '--ping', '3',
      '--echo', String(3 * 1024 * 1024), '--streams', '8'))
    assert.equal(code, 0, JSON.stringify(lines))
    const id = ev(lines, 'identify').find((l) => l.peerId === ready.peerId)
    assert.ok(id, JSON.stringify(lines))
    assert.equal(id.listenAddrs[0] + '/p2p/' + ready.peerId, ready.multiaddrs[0])
    assert.equal(ev(lines, 'ping').filter((p) => p.ok).length, 3)
    assert.ok(ev(lines, 'echo')[0].ok)
    const theirs = await listener.waitFor((l) => l.event === 'identify')
    assert.match(theirs.agentVersion, /js-libp2p/)
  } finally {
    await listener.stop()
  }
})

test('a wrong swarm key is refused both ways', { timeout: 60000 }, async () => {
  const jsListener = js('listen', '--swarm-key', swarmKey)
  const ourListener = ours('listen', '--swarm-key', swarmKey)
  try {
    const jsReady = await jsListener.waitFor((l) => l.event === 'ready')
    const ourReady = await ourListener.waitFor((l) => l.event === 'ready')
    const a = await run(ours('dial', jsReady.multiaddrs[0], '--swarm-key', wrongKey, '--ping', '1'))
    assert.notEqual(a.code, 0)
    assert.equal(ev(a.lines, 'connect')[0].ok, false)
    const b = await run(js('dial', ourReady.multiaddrs[0], '--swarm-key', wrongKey, '--ping', '1'))
    assert.notEqual(b.code, 0)
    assert.equal(ev(b.lines, 'connect')[0].ok, false)
    assert.equal(ev(ourListener.lines, 'connected').length, 0)
  } finally {
    await jsListener.stop()
    await ourListener.stop()
  }
})
