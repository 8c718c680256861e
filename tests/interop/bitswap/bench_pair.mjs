// Bitswap fetch between standard js peers (@helia/bitswap over pnet + Noise + yamux) on loopback in
// one process: one fetcher takes BYTES of 256 KiB raw blocks from HOLDERS peers that all hold them,
// 16 wants at a time. Prints the seconds on one line. Used by bench/ipfs as the reference.
//   node bench_pair.mjs BYTES HOLDERS
if (!Promise.withResolvers) {
  Promise.withResolvers = function () {
    let resolve, reject
    const promise = new Promise((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}
import { randomBytes } from 'node:crypto'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { preSharedKey } from '@libp2p/pnet'
import { createBitswap } from '@helia/bitswap'
import { MemoryBlockstore } from 'blockstore-core'
import { CID } from 'multiformats/cid'
import * as raw from 'multiformats/codecs/raw'
import { sha256 } from 'multiformats/hashes/sha2'

const bytes = Number(process.argv[2] || 64 * 1024 * 1024)
const holders = Number(process.argv[3] || 1)
const blockSize = 256 * 1024
const psk = new TextEncoder().encode(`/key/swarm/psk/1.0.0/\n/base16/\n${randomBytes(32).toString('hex')}\n`)
const noRouting = { async * findProviders () {}, async provide () {} }

async function peer (listen) {
  const node = await createLibp2p({
    addresses: { listen },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionProtector: preSharedKey({ psk }),
    services: { identify: identify() }
  })
  const blockstore = new MemoryBlockstore()
  const bitswap = createBitswap({ libp2p: node, blockstore, routing: noRouting, logger: node.logger })
  await bitswap.start()
  return { node, blockstore, bitswap }
}

const blocks = []
for (let i = 0; i < Math.max(1, Math.floor(bytes / blockSize)); i++) {
  const data = randomBytes(blockSize)
  blocks.push({ cid: CID.createV1(raw.code, await sha256.digest(data)), data })
}
const servers = []
for (let h = 0; h < holders; h++) {
  const s = await peer(['/ip4/127.0.0.1/tcp/0'])
  for (const b of blocks) await s.blockstore.put(b.cid, b.data)
  servers.push(s)
}
const client = await peer([])
const identified = new Set()
const allIdentified = new Promise((resolve) => {
  client.node.addEventListener('peer:identify', (e) => {
    identified.add(e.detail.peerId.toString())
    if (identified.size >= holders) resolve()
  })
})
for (const s of servers) await client.node.dial(s.node.getMultiaddrs()[0])
await allIdentified
await new Promise((resolve) => setTimeout(resolve, 200))

const start = process.hrtime.bigint()
let next = 0
await Promise.all(Array.from({ length: 16 }, async () => {
  while (next < blocks.length) {
    const b = blocks[next++]
    const got = await client.bitswap.want(b.cid, { signal: AbortSignal.timeout(120000) })
    if (got.length !== b.data.length) throw new Error('short block')
  }
}))
const secs = Number(process.hrtime.bigint() - start) / 1e9
process.stdout.write(String(secs) + '\n')
for (const p of [client, ...servers]) { await p.bitswap.stop(); await p.node.stop() }
process.exit(0)
