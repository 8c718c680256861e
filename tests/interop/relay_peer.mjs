// A standard libp2p peer with circuit relay v2 (js-libp2p, pinned in package.json) for the relay
// interop tests.
//
//   node relay_peer.mjs relay                          serve as a relay (hop)
//   node relay_peer.mjs listen --relay-via MULTIADDR   reserve on the relay, wait for peers
//   node relay_peer.mjs dial CIRCUIT_MULTIADDR [--ping N] [--echo BYTES]
//
// Prints one JSON object per line like relay-probe: first {"event":"ready",...} (for --relay-via
// with the relayed addresses), then the results. Serves "/tolm/echo/1.0.0" on limited connections.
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
import { ping } from '@libp2p/ping'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { multiaddr } from '@multiformats/multiaddr'

const ECHO = '/tolm/echo/1.0.0'
const emit = (o) => process.stdout.write(JSON.stringify(o) + '\n')

function parseArgs (argv) {
  const a = { mode: argv[0], target: null, relayVia: null, ping: 0, echo: 0 }
  for (let i = 1; i < argv.length; i++) {
    const s = argv[i]
    if (s === '--relay-via') a.relayVia = argv[++i]
    else if (s === '--ping') a.ping = Number(argv[++i])
    else if (s === '--echo') a.echo = Number(argv[++i])
    else if (!s.startsWith('--') && a.target == null) a.target = s
    else throw new Error('unknown argument ' + s)
  }
  return a
}

async function echoOnce (node, peer, data) {
  const stream = await node.dialProtocol(peer, ECHO, { runOnLimitedConnection: true })
  const sending = stream.sink((async function * () { yield data })())
  const parts = []
  for await (const chunk of stream.source) parts.push(Buffer.from(chunk.subarray()))
  await sending
  const got = Buffer.concat(parts)
  if (!got.equals(data)) throw new Error(`echo differs: sent ${data.length} bytes, got ${got.length}`)
}

async function main () {
  const a = parseArgs(process.argv.slice(2))
  const listen = []
  if (a.mode === 'relay') listen.push('/ip4/127.0.0.1/tcp/0')
  if (a.relayVia) listen.push(a.relayVia + '/p2p-circuit')
  const services = { identify: identify(), ping: ping({ runOnLimitedConnection: true }) }
  if (a.mode === 'relay') services.relay = circuitRelayServer()
  const node = await createLibp2p({
    addresses: { listen },
    transports: [tcp(), circuitRelayTransport()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services
  })
  await node.handle(ECHO, ({ stream }) => { stream.sink(stream.source).catch(() => {}) }, { runOnLimitedConnection: true })
  node.addEventListener('peer:connect', (e) => emit({ event: 'connected', peerId: e.detail.toString() }))

  if (a.mode === 'relay' || a.mode === 'listen') {
    let addrs = node.getMultiaddrs().map((m) => m.toString())
    if (a.relayVia) {
      for (let i = 0; i < 100 && !addrs.some((m) => m.includes('/p2p-circuit')); i++) {
        await new Promise((resolve) => setTimeout(resolve, 100))
        addrs = node.getMultiaddrs().map((m) => m.toString())
      }
      addrs = addrs.filter((m) => m.includes('/p2p-circuit'))
    }
    emit({ event: 'ready', peerId: node.peerId.toString(), multiaddrs: addrs })
    const stop = async () => { await node.stop(); process.exit(0) }
    process.on('SIGTERM', stop)
    process.on('SIGINT', stop)
    return
  }

  emit({ event: 'ready', peerId: node.peerId.toString(), multiaddrs: [] })
  let ok = true
  const target = multiaddr(a.target)
  let conn
  try {
    conn = await node.dial(target, { signal: AbortSignal.timeout(15000) })
    emit({ event: 'connect', ok: true, limited: conn.limits != null, addr: conn.remoteAddr.toString() })
  } catch (err) {
    emit({ event: 'connect', ok: false, error: String(err) })
    emit({ event: 'done', ok: false })
    await node.stop()
    process.exit(1)
  }
  for (let i = 0; i < a.ping; i++) {
    try {
      const rtt = await node.services.ping.ping(conn.remotePeer, { signal: AbortSignal.timeout(10000) })
      emit({ event: 'ping', ok: true, rttMs: rtt })
    } catch (err) {
      emit({ event: 'ping', ok: false, error: String(err) })
      ok = false
    }
  }
  if (a.echo > 0) {
    try {
      await echoOnce(node, conn.remotePeer, randomBytes(a.echo))
      emit({ event: 'echo', ok: true, bytes: a.echo })
    } catch (err) {
      emit({ event: 'echo', ok: false, error: String(err) })
      ok = false
    }
  }
  emit({ event: 'done', ok })
  await node.stop()
  process.exit(ok ? 0 : 1)
}

main().catch((err) => { emit({ event: 'error', error: String(err && err.stack || err) }); process.exit(2) })
