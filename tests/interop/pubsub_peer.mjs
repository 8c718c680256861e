// A standard gossipsub peer (js-libp2p with @chainsafe/libp2p-gossipsub, pinned in package.json)
// for the pub-sub interop tests.
//   node pubsub_peer.mjs listen|dial MULTIADDR... --swarm-key FILE --subscribe T [--publish MSG]...
//        [--delay SECONDS] [--hold SECONDS] [--only-protocol ID] [--unsigned]
// Prints JSON lines like pubsub-probe: ready, topicPeers, published, message, done.
// --only-protocol limits the gossipsub protocols offered; --unsigned publishes without signatures.
import { gossipsub } from '@chainsafe/libp2p-gossipsub'
import { multiaddr } from '@multiformats/multiaddr'
import { createNode, emit, readyLine, runMain } from './common/node.mjs'

function parseArgs (argv) {
  const a = { mode: argv[0], targets: [], swarmKey: null, topic: null, publish: [], hold: 10, delay: 1.5, only: null, unsigned: false }
  for (let i = 1; i < argv.length; i++) {
    const s = argv[i]
    if (s === '--swarm-key') a.swarmKey = argv[++i]
    else if (s === '--subscribe' || s === '--topic') a.topic = argv[++i]
    else if (s === '--publish') a.publish.push(argv[++i])
    else if (s === '--hold') a.hold = Number(argv[++i])
    else if (s === '--delay') a.delay = Number(argv[++i])
    else if (s === '--only-protocol') a.only = argv[++i]
    else if (s === '--unsigned') a.unsigned = true
    else if (!s.startsWith('--')) a.targets.push(s)
    else throw new Error('unknown argument ' + s)
  }
  return a
}

async function main () {
  const a = parseArgs(process.argv.slice(2))
  const gsOpts = { allowPublishToZeroTopicPeers: true, emitSelf: false }
  if (a.only) gsOpts.multicodecs = [a.only]
  if (a.unsigned) gsOpts.globalSignaturePolicy = 'StrictNoSign'
  const node = await createNode({ listen: ['/ip4/127.0.0.1/tcp/0'], swarmKey: a.swarmKey, services: { pubsub: gossipsub(gsOpts) } })
  const ps = node.services.pubsub
  ps.addEventListener('message', (e) => {
    const m = e.detail
    emit({ event: 'message', data: new TextDecoder().decode(m.data), from: m.from ? m.from.toString() : null, type: m.type })
  })
  ps.subscribe(a.topic)
  emit(readyLine(node))
  for (const t of a.targets) {
    try {
      await node.dial(multiaddr(t), { signal: AbortSignal.timeout(15000) })
      emit({ event: 'connect', ok: true })
    } catch (err) {
      emit({ event: 'connect', ok: false, error: String(err) })
    }
  }
  let last = 0
  let published = false
  const stop = async () => { clearInterval(timer); await node.stop(); emit({ event: 'done' }); process.exit(0) }
  const timer = setInterval(async () => {
    const n = ps.getSubscribers(a.topic).length
    if (n !== last) emit({ event: 'topicPeers', count: n })
    last = n
    if (n > 0 && !published && a.publish.length) {
      published = true
      await new Promise((resolve) => setTimeout(resolve, a.delay * 1000))
      for (const p of a.publish) {
        try {
          await ps.publish(a.topic, new TextEncoder().encode(p))
          emit({ event: 'published', data: p, ok: true })
        } catch (err) {
          emit({ event: 'published', data: p, ok: false, error: String(err) })
        }
      }
    }
  }, 100)
  process.on('SIGTERM', stop)
  process.on('SIGINT', stop)
  if (a.mode === 'dial') setTimeout(stop, a.hold * 1000)
}

runMain(main)
