// A standard libp2p peer with circuit relay v2 (js-libp2p, pinned in package.json) for the relay
// interop tests.
//
//   node relay_peer.mjs relay                          serve as a relay (hop)
//   node relay_peer.mjs listen --relay-via MULTIADDR   reserve on the relay, wait for peers
//   node relay_peer.mjs dial CIRCUIT_MULTIADDR [--ping N] [--echo BYTES]
//   node relay_peer.mjs voucher RELAY_MULTIADDR        reserve on the relay, check its voucher
//
// Prints one JSON object per line like relay-probe: first {"event":"ready",...} (for --relay-via
// with the relayed addresses), then the results. Serves "/tolm/echo/1.0.0" on limited connections.
import { randomBytes } from 'node:crypto'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { multiaddr } from '@multiformats/multiaddr'
import { RecordEnvelope } from '@libp2p/peer-record'
import { peerIdFromPublicKey, peerIdFromMultihash } from '@libp2p/peer-id'
import * as Digest from 'multiformats/hashes/digest'
import { createNode, emit, runMain, stopOnSignal } from './common/node.mjs'

const ECHO = '/tolm/echo/1.0.0'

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

// The fields of a protobuf message as [field, value] pairs (varints as BigInt, bytes as Uint8Array).
function pbFields (buf) {
  const out = []
  let i = 0
  const varint = () => {
    let v = 0n
    for (let shift = 0n; ; shift += 7n) {
      if (i >= buf.length) throw new Error('truncated varint')
      const b = buf[i++]
      v |= BigInt(b & 0x7f) << shift
      if ((b & 0x80) === 0) return v
    }
  }
  while (i < buf.length) {
    const key = Number(varint())
    const field = key >> 3
    const wire = key & 7
    if (wire === 0) out.push([field, varint()])
    else if (wire === 2) {
      const n = Number(varint())
      if (i + n > buf.length) throw new Error('truncated field')
      out.push([field, buf.subarray(i, i + n)])
      i += n
    } else throw new Error('unexpected wire type ' + wire)
  }
  return out
}
const pbGet = (fields, n) => fields.find(([f]) => f === n)?.[1]

// Reserves a slot by hand on the relay's hop protocol and checks the reservation voucher: a
// signed envelope of the relay over (relay, us, expiration).
async function checkVoucher (node, relayAddr) {
  const relay = multiaddr(relayAddr)
  const stream = await node.dialProtocol(relay, '/libp2p/circuit/relay/0.2.0/hop', { signal: AbortSignal.timeout(10000) })
  await stream.sink((async function * () { yield Uint8Array.from([0x02, 0x08, 0x00]) })())
  const parts = []
  for await (const chunk of stream.source) parts.push(Buffer.from(chunk.subarray()))
  const raw = Buffer.concat(parts)
  let len = 0; let shift = 0; let i = 0
  for (; ; i++) { len |= (raw[i] & 0x7f) << shift; shift += 7; if ((raw[i] & 0x80) === 0) { i++; break } }
  const hop = pbFields(raw.subarray(i, i + len))
  if (pbGet(hop, 5) !== 100n) throw new Error('reservation refused: ' + pbGet(hop, 5))
  const reservation = pbFields(pbGet(hop, 3))
  const expire = pbGet(reservation, 1)
  const voucher = pbGet(reservation, 3)
  if (voucher == null) throw new Error('reservation without a voucher')
  const env = await RecordEnvelope.openAndCertify(voucher, 'libp2p-relay-rsvp')
  if (Buffer.from(env.payloadType).toString('hex') !== '0302') throw new Error('voucher payload type ' + Buffer.from(env.payloadType).toString('hex'))
  const relayId = relay.getPeerId()
  const signer = peerIdFromPublicKey(env.publicKey).toString()
  if (signer !== relayId) throw new Error(`voucher signed by ${signer}, not the relay ${relayId}`)
  const payload = pbFields(env.payload.subarray ? env.payload.subarray() : env.payload)
  const idOf = (b) => peerIdFromMultihash(Digest.decode(b)).toString()
  if (idOf(pbGet(payload, 1)) !== relayId) throw new Error('voucher names another relay')
  if (idOf(pbGet(payload, 2)) !== node.peerId.toString()) throw new Error('voucher names another peer')
  if (pbGet(payload, 3) !== expire) throw new Error(`voucher expires at ${pbGet(payload, 3)}, the reservation at ${expire}`)
  return Number(expire)
}

async function main () {
  const a = parseArgs(process.argv.slice(2))
  const listen = []
  if (a.mode === 'relay') listen.push('/ip4/127.0.0.1/tcp/0')
  if (a.relayVia) listen.push(a.relayVia + '/p2p-circuit')
  const services = { ping: ping({ runOnLimitedConnection: true }) }
  if (a.mode === 'relay') services.relay = circuitRelayServer()
  const node = await createNode({ listen, transports: [tcp(), circuitRelayTransport()], services })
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
    stopOnSignal(() => node.stop())
    return
  }

  emit({ event: 'ready', peerId: node.peerId.toString(), multiaddrs: [] })
  if (a.mode === 'voucher') {
    try {
      const expire = await checkVoucher(node, a.target)
      emit({ event: 'voucher', ok: true, expire })
    } catch (err) {
      emit({ event: 'voucher', ok: false, error: String(err) })
    }
    await node.stop()
    process.exit(0)
  }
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

runMain(main)
