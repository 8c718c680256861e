// DHT interop of our node (kad-probe) with standard js-libp2p kad-dht peers (kad_peer.mjs), both
// directions and in a mixed network, on 127.0.0.1 with a private-network key. Every peer is
// started here and stopped by its pid. KAD_PROBE names the probe.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { start as startProcess, swarmKeyFile, tempDir } from '../common/processes.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const probe = process.env.KAD_PROBE
const dir = tempDir('tolm-kad-interop-')
const swarmKey = swarmKeyFile(dir)

// A peer that takes JSON commands on stdin and answers one result line each.
function start (cmd, args) {
  const p = startProcess(cmd, args, { home: dir, stdin: true })
  const peer = {
    child: p.child,
    next: p.next,
    async cmd (c) {
      p.send(c)
      return p.next()
    },
    async ok (c) {
      const r = await peer.cmd(c)
      assert.ok(r.ok, `${JSON.stringify(c)} -> ${JSON.stringify(r)} ${p.stderr()}`)
      return r
    },
    stop: p.stop
  }
  return peer
}

async function ready (p) {
  const r = await p.next()
  assert.equal(r.event, 'ready', JSON.stringify(r))
  p.peerId = r.peerId
  p.addr = r.multiaddrs[0].includes('/p2p/') ? r.multiaddrs[0] : `${r.multiaddrs[0]}/p2p/${r.peerId}`
  return p
}
const ours = (...args) => ready(start(probe, ['--swarm-key', swarmKey, ...args]))
const js = (...args) => ready(start(process.execPath, [join(here, 'kad_peer.mjs'), '--swarm-key', swarmKey, ...args]))

async function withPeers (make, fn) {
  const peers = []
  try {
    for (const m of make) peers.push(await m())
    await fn(peers)
  } finally {
    await Promise.all(peers.map((p) => p.stop()))
  }
}

for (const [name, first, second] of [['ours then js', ours, js], ['js then ours', js, ours]]) {
  test(`two peers (${name}): tables, records both ways, remote refusal, providers, closest peers`, { timeout: 180000 }, async () => {
    await withPeers([first, second, () => ours('--max-value', '1000')], async ([a, b, lax]) => {
      // b dials a; both enter each other's table once identify and ping have run.
      const c = await b.ok({ cmd: 'connect', addr: a.addr })
      assert.ok(c.inTable, 'dialled peer in the table')
      for (let i = 0; i < 200 && (await a.ok({ cmd: 'rt' })).size < 1; i++) await new Promise((resolve) => setTimeout(resolve, 50))
      assert.ok((await a.ok({ cmd: 'rt' })).peers.includes(b.peerId))

      const keyA = `/tolm/${a.peerId}/tolmagentmetrics`
      await a.ok({ cmd: 'put', key: keyA, value: 'from-a' })
      assert.equal((await b.ok({ cmd: 'get', key: keyA })).value, 'from-a')
      const keyB = `/tolm/${b.peerId}/tolmagentmetrics`
      await b.ok({ cmd: 'put', key: keyB, value: 'from-b' })
      assert.equal((await a.ok({ cmd: 'get', key: keyB })).value, 'from-b')
      // A newer (greater) value replaces the old one on the other side too.
      await a.ok({ cmd: 'put', key: keyA, value: 'from-a2' })
      assert.equal((await b.ok({ cmd: 'get', key: keyA })).value, 'from-a2')

      // Oversized: our local validator refuses it before sending anything (the js put does not
      // check its own validator; the remote stores refuse it all the same).
      const big = 'x'.repeat(200)
      if (first === ours) assert.equal((await a.cmd({ cmd: 'put', key: '/tolm/big', value: big })).ok, false)
      // A lax writer stores it locally; the strict peers refuse to store or take it.
      await lax.ok({ cmd: 'connect', addr: a.addr })
      await lax.ok({ cmd: 'connect', addr: b.addr })
      await lax.cmd({ cmd: 'put', key: '/tolm/big', value: big })
      assert.equal((await a.cmd({ cmd: 'get', key: '/tolm/big' })).ok, false)
      assert.equal((await b.cmd({ cmd: 'get', key: '/tolm/big' })).ok, false)

      await a.ok({ cmd: 'provide', text: 'Tolm-Upload-Network' })
      const pb = await b.ok({ cmd: 'findProviders', text: 'Tolm-Upload-Network' })
      assert.ok(pb.providers.some((p) => p.peerId === a.peerId && p.addrs.length > 0), JSON.stringify(pb))
      await b.ok({ cmd: 'provide', text: 'Tolm-DHT-Lookup' })
      const pa = await a.ok({ cmd: 'findProviders', text: 'Tolm-DHT-Lookup' })
      assert.ok(pa.providers.some((p) => p.peerId === b.peerId), JSON.stringify(pa))

      const closest = await b.ok({ cmd: 'closest', key: 'any key' })
      assert.ok(closest.peers.includes(a.peerId), JSON.stringify(closest))
    })
  })
}

test('mixed network of our nodes and js nodes fills its tables through bootstrap and shares records', { timeout: 240000 }, async () => {
  const makers = [ours, js, ours, js, ours, js, ours, js]
  await withPeers(makers, async (peers) => {
    const [boot, ...rest] = peers
    for (const p of rest) await p.ok({ cmd: 'connect', addr: boot.addr })
    for (const p of peers) await p.cmd({ cmd: 'bootstrap' })
    for (const p of peers) await p.cmd({ cmd: 'bootstrap' })
    for (const p of peers) {
      const rt = await p.ok({ cmd: 'rt' })
      assert.ok(rt.size >= 3, `${p.peerId}: ${JSON.stringify(rt)}`)
    }
    // Records and providers cross the kinds of node.
    for (const [w, r] of [[1, 6], [2, 7], [3, 4]]) {
      const key = `/tolm/${peers[w].peerId}/tolmagentmetrics`
      await peers[w].ok({ cmd: 'put', key, value: `v${w}` })
      assert.equal((await peers[r].ok({ cmd: 'get', key })).value, `v${w}`)
    }
    await peers[5].ok({ cmd: 'provide', text: 'Tolm-Upload-Network' })
    await peers[6].ok({ cmd: 'provide', text: 'Tolm-Upload-Network' })
    for (const r of [2, 7]) {
      const found = await peers[r].ok({ cmd: 'findProviders', text: 'Tolm-Upload-Network' })
      const ids = found.providers.map((p) => p.peerId)
      assert.ok(ids.includes(peers[5].peerId) && ids.includes(peers[6].peerId), JSON.stringify(found))
    }
  })
})
