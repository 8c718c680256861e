// Circuit relay v2 between our relay-probe and js-libp2p peers: each side reaches the other
// through a js relay and through our relay, with ping and an echo over the limited connection;
// each side checks the signed reservation voucher of the other's relay.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { fileURLToPath } from 'node:url'
import path from 'node:path'
import { run, start, stopAll } from '../common/processes.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const JS_PEER = path.join(here, '..', 'relay_peer.mjs')
const PROBE = process.env.RELAY_PROBE
if (!PROBE) throw new Error('RELAY_PROBE is not set')

const ours = (...args) => start(PROBE, args)
const js = (...args) => start(process.execPath, [JS_PEER, ...args])

async function relayOf (kind) {
  const r = kind === 'ours' ? ours('listen', '--relay-service') : js('relay')
  const ready = await r.waitFor((e) => e.event === 'ready')
  return ready.multiaddrs.find((m) => m.startsWith('/ip4/127.0.0.1/'))
}

async function listenerVia (kind, relayAddr) {
  const l = kind === 'ours' ? ours('listen', '--relay-via', relayAddr) : js('listen', '--relay-via', relayAddr)
  const ready = await l.waitFor((e) => e.event === 'ready')
  const addr = ready.multiaddrs.find((m) => m.includes('/p2p-circuit'))
  assert.ok(addr, 'listener has a relayed address')
  if (kind === 'ours') {
    const rsv = l.lines.find((e) => e.event === 'reserve')
    assert.ok(rsv && rsv.ok && rsv.voucher, 'our client checked the relay\'s voucher: ' + JSON.stringify(l.lines))
  }
  return addr
}

async function dialFrom (kind, circuit) {
  const args = ['dial', circuit, '--ping', '2', '--echo', '4096']
  return kind === 'ours' ? run(PROBE, args) : run(process.execPath, [JS_PEER, ...args])
}

test('js peer checks the signed voucher of our relay', async () => {
  try {
    const relayAddr = await relayOf('ours')
    const r = await run(process.execPath, [JS_PEER, 'voucher', relayAddr])
    const v = r.lines.find((e) => e.event === 'voucher')
    assert.ok(v && v.ok, JSON.stringify(r.lines))
    assert.ok(v.expire > Date.now() / 1000, JSON.stringify(v))
  } finally {
    stopAll()
  }
})

for (const [relay, listener, dialer] of [
  ['js', 'ours', 'js'],
  ['ours', 'ours', 'js'],
  ['ours', 'js', 'ours'],
  ['js', 'js', 'ours']
]) {
  test(`${dialer} peer reaches ${listener} peer through ${relay} relay`, async () => {
    try {
      const relayAddr = await relayOf(relay)
      const circuit = await listenerVia(listener, relayAddr)
      const r = await dialFrom(dialer, circuit)
      const byType = (t) => r.lines.filter((e) => e.event === t)
      assert.equal(byType('ping').filter((e) => e.ok).length, 2, JSON.stringify(r.lines))
      assert.ok(byType('echo').some((e) => e.ok), JSON.stringify(r.lines))
      const connect = r.lines.find((e) => (e.event === 'connect' || e.event === 'connected') && 'limited' in e)
      assert.ok(connect && connect.limited, 'the relayed connection is limited: ' + JSON.stringify(r.lines))
      assert.equal(r.code, 0, JSON.stringify(r.lines))
    } finally {
      stopAll()
    }
  })
}
