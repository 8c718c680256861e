// Throughput of one stream between two js-libp2p peers (pnet + Noise + yamux) on loopback in one
// process: prints bytes per second on one line. Used by bench/p2p as the reference.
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
import { preSharedKey } from '@libp2p/pnet'

const psk = new TextEncoder().encode(`/key/swarm/psk/1.0.0/\n/base16/\n${randomBytes(32).toString('hex')}\n`)
const make = (listen) => createLibp2p({
  addresses: { listen },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  connectionProtector: preSharedKey({ psk })
})
const total = 64 * 1024 * 1024
const b = await make(['/ip4/127.0.0.1/tcp/0'])
const a = await make([])
await b.handle('/bench/sink/1', async ({ stream }) => {
  for await (const _ of stream.source) { }
  await stream.sink([new Uint8Array([1])])
})
const stream = await a.dialProtocol(b.getMultiaddrs()[0], '/bench/sink/1')
const chunk = randomBytes(65536)
const start = process.hrtime.bigint()
await stream.sink((async function * () { for (let sent = 0; sent < total; sent += chunk.length) yield chunk })())
for await (const _ of stream.source) { }
const secs = Number(process.hrtime.bigint() - start) / 1e9
process.stdout.write(String(total / secs) + '\n')
await a.stop()
await b.stop()
process.exit(0)
