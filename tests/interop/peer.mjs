// A standard libp2p peer (js-libp2p, pinned in package.json) for the interop tests.
//
//   node peer.mjs listen --swarm-key FILE [--listen MULTIADDR]
//   node peer.mjs dial MULTIADDR --swarm-key FILE [--ping N] [--echo BYTES] [--streams K] [--hold SECONDS]
//
// Prints one JSON object per line, like p2p-probe: first {"event":"ready",...}, then connections,
// identify results, pings and echo results. Serves "/tolm/echo/1.0.0" (everything read is
// written back; the end of input ends the answer). `dial` exits 0 only when every action passed.
import { randomBytes } from 'node:crypto'
import { multiaddr } from '@multiformats/multiaddr'
import { createNode, emit, readyLine, runMain, stopOnSignal } from './common/node.mjs'

const ECHO = '/tolm/echo/1.0.0'

function parseArgs (argv) {
  const a = { mode: argv[0], target: null, swarmKey: null, listen: [], ping: 0, echo: 0, streams: 1, hold: 0 }
  for (let i = 1; i < argv.length; i++) {
    const s = argv[i]
    if (s === '--swarm-key') a.swarmKey = argv[++i]
    else if (s === '--listen') a.listen.push(argv[++i])
    else if (s === '--ping') a.ping = Number(argv[++i])
    else if (s === '--echo') a.echo = Number(argv[++i])
    else if (s === '--streams') a.streams = Number(argv[++i])
    else if (s === '--hold') a.hold = Number(argv[++i])
    else if (!s.startsWith('--') && a.target == null) a.target = s
    else throw new Error('unknown argument ' + s)
  }
  return a
}

async function echoOnce (node, peer, data) {
  const stream = await node.dialProtocol(peer, ECHO)
  const sending = stream.sink((async function * () {
    for (let i = 0; i < data.length; i += 65536) yield data.subarray(i, i + 65536)
  })())
  const parts = []
  let total = 0
  for await (const chunk of stream.source) {
    const b = chunk.subarray()
    parts.push(Buffer.from(b))
    total += b.length
  }
  await sending
  const got = Buffer.concat(parts, total)
  if (!got.equals(data)) throw new Error(`echo differs: sent ${data.length} bytes, got ${got.length}`)
}

async function main () {
  const a = parseArgs(process.argv.slice(2))
  const listen = a.listen.length ? a.listen : (a.mode === 'listen' ? ['/ip4/127.0.0.1/tcp/0'] : [])
  const node = await createNode({ listen, swarmKey: a.swarmKey })
  await node.handle(ECHO, ({ stream }) => { stream.sink(stream.source).catch(() => {}) })
  node.addEventListener('peer:connect', (e) => emit({ event: 'connected', peerId: e.detail.toString() }))
  node.addEventListener('peer:disconnect', (e) => emit({ event: 'disconnected', peerId: e.detail.toString() }))
  node.addEventListener('peer:identify', (e) => emit({
    event: 'identify',
    peerId: e.detail.peerId.toString(),
    protocols: e.detail.protocols,
    agentVersion: e.detail.agentVersion,
    listenAddrs: e.detail.listenAddrs.map((m) => m.toString())
  }))
  emit(readyLine(node))

  if (a.mode === 'listen') {
    stopOnSignal(() => node.stop())
    return
  }

  let ok = true
  const target = multiaddr(a.target)
  const peer = target.getPeerId()
  try {
    await node.dial(target, { signal: AbortSignal.timeout(15000) })
  } catch (err) {
    emit({ event: 'connect', ok: false, error: String(err) })
    emit({ event: 'done', ok: false })
    await node.stop()
    process.exit(1)
  }
  for (let i = 0; i < a.ping; i++) {
    try {
      const rtt = await node.services.ping.ping(target, { signal: AbortSignal.timeout(10000) })
      emit({ event: 'ping', ok: true, rttMs: rtt })
    } catch (err) {
      emit({ event: 'ping', ok: false, error: String(err) })
      ok = false
    }
  }
  if (a.echo > 0) {
    const data = randomBytes(a.echo)
    const start = Date.now()
    const results = await Promise.allSettled(Array.from({ length: a.streams }, () => echoOnce(node, target, data)))
    const failed = results.filter((r) => r.status === 'rejected')
    const o = { event: 'echo', ok: failed.length === 0, streams: a.streams, bytes: a.echo, seconds: (Date.now() - start) / 1000 }
    if (failed.length) o.error = String(failed[0].reason)
    emit(o)
    ok = ok && failed.length === 0
  }
  if (a.hold > 0) {
    await new Promise((resolve) => setTimeout(resolve, a.hold * 1000))
    const still = node.getConnections().some((c) => c.remotePeer.toString() === peer && c.status === 'open')
    emit({ event: 'hold', ok: still, seconds: a.hold, connected: still })
    ok = ok && still
  }
  emit({ event: 'done', ok })
  await node.stop()
  process.exit(ok ? 0 : 1)
}

runMain(main)
