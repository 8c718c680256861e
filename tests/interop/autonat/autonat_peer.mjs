// A standard libp2p peer with the AutoNAT v1 service (js-libp2p, pinned in package.json) for the
// AutoNAT interop tests. The js service both answers dial-back requests and asks the peers it
// meets to verify its own public listen addresses.
//
//   node autonat_peer.mjs --listen MULTIADDR [--dial MULTIADDR] [--firewall]
//
// Outgoing connections leave from the first listen address's IP (as behind a NAT with one public
// address). --firewall refuses every incoming connection, so dial-backs fail.
//
// Prints one JSON object per line: {"event":"ready","peerId":...}, {"event":"connected",...}
// for each peer connection, and {"event":"addresses","multiaddrs":[...]} with the addresses it
// announces (only verified ones) each time they change. Runs until SIGINT/SIGTERM.
import { tcp } from '@libp2p/tcp'
import { autoNAT } from '@libp2p/autonat'
import { multiaddr } from '@multiformats/multiaddr'
import { createNode, emit, runMain, stopOnSignal } from '../common/node.mjs'

function parseArgs (argv) {
  const a = { listen: [], dial: null, firewall: false }
  for (let i = 0; i < argv.length; i++) {
    const s = argv[i]
    if (s === '--listen') a.listen.push(argv[++i])
    else if (s === '--dial') a.dial = argv[++i]
    else if (s === '--firewall') a.firewall = true
    else throw new Error('unknown argument ' + s)
  }
  return a
}

async function main () {
  const a = parseArgs(process.argv.slice(2))
  const first = a.listen.length > 0 ? multiaddr(a.listen[0]).toOptions() : null
  const dialOpts = first && first.family === 4 && first.host !== '0.0.0.0' ? { localAddress: first.host } : {}
  const node = await createNode({
    listen: a.listen,
    transports: [tcp({ dialOpts })],
    connectionGater: a.firewall ? { denyInboundConnection: () => true } : {},
    services: { autoNAT: autoNAT() }
  })
  const addrs = () => node.getMultiaddrs().map((m) => m.toString())
  node.addEventListener('peer:connect', (e) => emit({ event: 'connected', peerId: e.detail.toString() }))
  node.addEventListener('self:peer:update', () => emit({ event: 'addresses', multiaddrs: addrs() }))
  // The listen addresses, verified or not (getMultiaddrs lists only verified public ones).
  const listening = node.components.transportManager.getAddrs().map((m) => m.toString())
  emit({ event: 'ready', peerId: node.peerId.toString(), listening, multiaddrs: addrs() })
  stopOnSignal(() => node.stop())
  if (a.dial) {
    try {
      const conn = await node.dial(multiaddr(a.dial), { signal: AbortSignal.timeout(15000) })
      emit({ event: 'dial', ok: true, addr: conn.remoteAddr.toString() })
    } catch (err) {
      emit({ event: 'dial', ok: false, error: String(err) })
    }
  }
}

runMain(main)
