// A standard kad-dht peer (js-libp2p, pinned in tests/interop/package.json) that speaks the same
// command lines as kad-probe: options [--swarm-key FILE] [--dht-prefix P] [--dht-mode server|client]
// [--max-value N], a ready line, then JSON commands on stdin ("connect", "bootstrap", "rt", "put",
// "get", "provide", "findProviders", "closest"), one result line each.
import { createInterface } from 'node:readline'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { multiaddr } from '@multiformats/multiaddr'
import { CID } from 'multiformats/cid'
import * as raw from 'multiformats/codecs/raw'
import { sha256 } from 'multiformats/hashes/sha2'
import { createNode, emit, readyLine, stopOnSignal } from '../common/node.mjs'

const enc = new TextEncoder()
const dec = new TextDecoder()

const a = { swarmKey: null, prefix: '/tolmNet/swarm/0.1', mode: 'server', maxValue: 64 }
const argv = process.argv.slice(2)
for (let i = 0; i < argv.length; i++) {
  const s = argv[i]
  if (s === '--swarm-key') a.swarmKey = argv[++i]
  else if (s === '--dht-prefix') a.prefix = argv[++i]
  else if (s === '--dht-mode') a.mode = argv[++i]
  else if (s === '--max-value') a.maxValue = Number(argv[++i])
  else throw new Error('unknown argument ' + s)
}

const cmp = (x, y) => {
  for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i] - y[i]
  return x.length - y.length
}

const node = await createNode({
  listen: ['/ip4/127.0.0.1/tcp/0'],
  swarmKey: a.swarmKey,
  services: {
    dht: kadDHT({
      protocol: a.prefix + '/kad/1.0.0',
      clientMode: a.mode === 'client',
      peerInfoMapper: passthroughMapper,
      allowQueryWithZeroPeers: true,
      validators: { tolm: async (key, value) => { if (value.length > a.maxValue) throw new Error('value too large') } },
      selectors: { tolm: (key, values) => values.reduce((best, v, i) => (cmp(v, values[best]) > 0 ? i : best), 0) }
    })
  }
})
const dht = node.services.dht
emit(readyLine(node))

const cidOf = async (text) => {
  try { return CID.parse(text) } catch { return CID.createV1(raw.code, await sha256.digest(enc.encode(text))) }
}
const signal = () => AbortSignal.timeout(30000)

async function run (c) {
  const r = { event: 'result', cmd: c.cmd }
  try {
    if (c.cmd === 'connect') {
      const ma = multiaddr(c.addr)
      await node.dial(ma, { signal: signal() })
      const id = ma.getPeerId()
      // The peer enters the table once identify lists the protocol and a ping succeeds.
      for (let i = 0; i < 500; i++) {
        const peers = [...(dht.routingTable?.kb?.toIterable?.() ?? [])].map((p) => p.peerId.toString())
        if (peers.includes(id)) break
        await new Promise((resolve) => setTimeout(resolve, 20))
      }
      r.inTable = [...dht.routingTable.kb.toIterable()].some((p) => p.peerId.toString() === id)
    } else if (c.cmd === 'bootstrap') {
      await dht.refreshRoutingTable({ signal: signal() })
    } else if (c.cmd === 'rt') {
      const peers = [...(dht.routingTable?.kb?.toIterable?.() ?? [])].map((p) => p.peerId.toString())
      r.size = dht.routingTable?.size ?? peers.length
      r.peers = peers
    } else if (c.cmd === 'put') {
      for await (const e of dht.put(enc.encode(c.key), enc.encode(c.value), { signal: signal() })) { void e }
    } else if (c.cmd === 'get') {
      let value = null
      for await (const e of dht.get(enc.encode(c.key), { signal: signal() })) {
        if (e.name === 'VALUE') value = dec.decode(e.value)
      }
      if (value == null) throw new Error('not found')
      r.value = value
    } else if (c.cmd === 'provide') {
      const cid = await cidOf(c.text)
      for await (const e of dht.provide(cid, { signal: signal() })) { void e }
      r.cid = cid.toString()
    } else if (c.cmd === 'findProviders') {
      const seen = new Map()
      for await (const e of dht.findProviders(await cidOf(c.text), { signal: signal() })) {
        if (e.name === 'PROVIDER') for (const p of e.providers) seen.set(p.id.toString(), p.multiaddrs.map((m) => m.toString()))
      }
      r.providers = [...seen].map(([peerId, addrs]) => ({ peerId, addrs }))
    } else if (c.cmd === 'closest') {
      const peers = []
      for await (const e of dht.getClosestPeers(enc.encode(c.key), { signal: signal() })) {
        if (e.name === 'FINAL_PEER') peers.push(e.peer.id.toString())
      }
      r.peers = peers
    } else {
      throw new Error('unknown command')
    }
    r.ok = true
  } catch (err) {
    r.ok = false
    r.error = String(err)
  }
  return r
}

stopOnSignal(() => node.stop())
const rl = createInterface({ input: process.stdin })
for await (const line of rl) {
  if (!line.trim()) continue
  emit(await run(JSON.parse(line)))
}
await node.stop()
process.exit(0)
