// The js-libp2p node of the interop tests' js peers: TCP, Noise, yamux, identify and ping, and a
// private network when a swarm key file is given; plus their JSON-line output and stop on a
// signal. Each peer adds its own services and options.
import { readFileSync } from 'node:fs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { preSharedKey } from '@libp2p/pnet'

// The pinned libp2p calls Promise.withResolvers, which older Node.js versions lack.
if (!Promise.withResolvers) {
  Promise.withResolvers = function () {
    let resolve, reject
    const promise = new Promise((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}

// Prints `o` as one JSON line.
export const emit = (o) => process.stdout.write(JSON.stringify(o) + '\n')

// Creates the node. `listen`: listen addresses; `swarmKey`: a "swarm.key" file (none: no private
// network); `transports` (default TCP); `services` are added to (or replace) identify and ping;
// any other option goes to createLibp2p as it is.
export function createNode ({ listen = [], swarmKey = null, transports = [tcp()], services = {}, ...options } = {}) {
  return createLibp2p({
    addresses: { listen },
    transports,
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionProtector: swarmKey ? preSharedKey({ psk: readFileSync(swarmKey) }) : undefined,
    services: { identify: identify(), ping: ping(), ...services },
    ...options
  })
}

// {"event":"ready","peerId":...,"multiaddrs":[...]} of `node`, with `extra` fields.
export const readyLine = (node, extra = {}) =>
  ({ event: 'ready', peerId: node.peerId.toString(), multiaddrs: node.getMultiaddrs().map((m) => m.toString()), ...extra })

// Runs `stop` (then exits 0) on SIGTERM or SIGINT.
export function stopOnSignal (stop) {
  const handler = async () => { await stop(); process.exit(0) }
  process.on('SIGTERM', handler)
  process.on('SIGINT', handler)
}

// Runs the peer's main; a failure prints {"event":"error",...} and exits 2.
export function runMain (main) {
  main().catch((err) => { emit({ event: 'error', error: String(err && err.stack || err) }); process.exit(2) })
}
