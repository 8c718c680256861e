// The js side of bench/kad: a loopback network of N js-libp2p kad-dht nodes in this one process,
// timing get and findProviders as kad_bench does for ours. Prints one JSON line with
// getValueMs, findProvidersMs and rssPerNodeMb.
if (!Promise.withResolvers) {
  Promise.withResolvers = function () {
    let resolve, reject
    const promise = new Promise((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}

import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { CID } from 'multiformats/cid'
import * as raw from 'multiformats/codecs/raw'
import { sha256 } from 'multiformats/hashes/sha2'

const n = Number(process.argv[2] || 50)
const rounds = Number(process.argv[3] || 20)
const enc = new TextEncoder()
const before = process.memoryUsage().rss
const nodes = []
for (let i = 0; i < n; i++) {
  nodes.push(await createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionManager: { inboundConnectionThreshold: 10000, maxIncomingPendingConnections: 1000 },
    services: {
      identify: identify(),
      ping: ping(),
      dht: kadDHT({
        protocol: '/tolmNet/swarm/0.1/kad/1.0.0',
        clientMode: false,
        peerInfoMapper: passthroughMapper,
        allowQueryWithZeroPeers: true,
        validators: { tolm: async () => {} },
        selectors: { tolm: () => 0 }
      })
    }
  }))
}
for (let i = 1; i < n; i++) {
  for (let attempt = 0; ; attempt++) {
    try {
      await nodes[i].dial(nodes[0].getMultiaddrs()[0])
      break
    } catch (err) {
      if (attempt >= 5) throw err
      await new Promise((resolve) => setTimeout(resolve, 200))
    }
  }
}
await new Promise((resolve) => setTimeout(resolve, 2000))
for (const node of nodes) await node.services.dht.refreshRoutingTable().catch(() => {})
const rssPerNodeMb = (process.memoryUsage().rss - before) / n / (1024 * 1024)

const drain = async (it) => { for await (const e of it) void e }
const key = enc.encode('/tolm/bench/tolmagentmetrics')
await drain(nodes[1].services.dht.put(key, new Uint8Array(200).fill(118)))
const cid = CID.createV1(raw.code, await sha256.digest(enc.encode('Tolm-Upload-Network')))
await drain(nodes[2].services.dht.provide(cid))

let t = Date.now()
for (let r = 0, i = 3; r < rounds; r++, i = 3 + (i - 2) % (n - 3)) {
  for await (const e of nodes[i].services.dht.get(key)) if (e.name === 'VALUE') break
}
const getValueMs = (Date.now() - t) / rounds
t = Date.now()
for (let r = 0, i = 3; r < rounds; r++, i = 3 + (i - 2) % (n - 3)) await drain(nodes[i].services.dht.findProviders(cid))
const findProvidersMs = (Date.now() - t) / rounds
process.stdout.write(JSON.stringify({ getValueMs, findProvidersMs, rssPerNodeMb }) + '\n')
await Promise.all(nodes.map((node) => node.stop()))
process.exit(0)
