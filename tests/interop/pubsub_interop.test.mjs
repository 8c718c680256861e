// Pub-sub interop of our router (pubsub-probe) with standard js-libp2p gossipsub peers
// (pubsub_peer.mjs), both ways, on 127.0.0.1. Each test starts its peers itself and stops them
// by pid. PUBSUB_PROBE names the probe.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { start, swarmKeyFile, tempDir } from './common/processes.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const probe = process.env.PUBSUB_PROBE
const dir = tempDir('tolm-pubsub-interop-')
const swarmKey = swarmKeyFile(dir)

const js = (...args) => start(process.execPath, [join(here, 'pubsub_peer.mjs'), ...args, '--swarm-key', swarmKey], { home: dir })
const ours = (...args) => start(probe, [...args, '--swarm-key', swarmKey], { home: dir })
const ready = async (p) => (await p.waitFor((l) => l.event === 'ready')).multiaddrs[0]
const received = (p, data) => p.waitFor((l) => l.event === 'message' && l.data === data)
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

async function exchange (listener, dialerOf) {
  const addr = await ready(listener)
  const dialer = dialerOf(addr)
  try {
    const dialerId = (await dialer.waitFor((l) => l.event === 'ready')).peerId
    const listenerId = listener.lines.find((l) => l.event === 'ready').peerId
    await listener.waitFor((l) => l.event === 'topicPeers' && l.count === 1)
    await dialer.waitFor((l) => l.event === 'topicPeers' && l.count === 1)
    const fromDialer = await received(listener, 'from-dialer')
    const fromListener = await received(dialer, 'from-listener')
    assert.equal(fromDialer.from, dialerId)
    assert.equal(fromListener.from, listenerId)
  } finally {
    await dialer.stop()
    await listener.stop()
  }
}

test('js dials ours: subscriptions and signed messages both ways', async () => {
  await exchange(ours('listen', '--subscribe', 'tolm', '--publish', 'from-listener'),
    (addr) => js('dial', addr, '--subscribe', 'tolm', '--publish', 'from-dialer', '--hold', '20'))
})

test('ours dials js: subscriptions and signed messages both ways', async () => {
  await exchange(js('listen', '--subscribe', 'tolm', '--publish', 'from-listener'),
    (addr) => ours('dial', addr, '--subscribe', 'tolm', '--publish', 'from-dialer', '--hold', '20'))
})

test('a js peer limited to /meshsub/1.1.0', async () => {
  await exchange(ours('listen', '--subscribe', 'tolm', '--publish', 'from-listener'),
    (addr) => js('dial', addr, '--subscribe', 'tolm', '--publish', 'from-dialer', '--hold', '20', '--only-protocol', '/meshsub/1.1.0'))
})

test('an unsigned message is refused', async () => {
  const listener = ours('listen', '--subscribe', 'tolm')
  const dialer = js('dial', await ready(listener), '--subscribe', 'tolm', '--publish', 'unsigned', '--hold', '20', '--unsigned')
  try {
    await dialer.waitFor((l) => l.event === 'published')
    await sleep(2000)
    assert.equal(listener.lines.filter((l) => l.event === 'message').length, 0)
  } finally {
    await dialer.stop()
    await listener.stop()
  }
})

test('a mixed mesh of six nodes delivers every message to every subscriber', async () => {
  const hub = ours('listen', '--subscribe', 'tolm', '--publish', 'm0', '--delay', '8')
  const addr = await ready(hub)
  const nodes = [hub]
  try {
    nodes.push(js('listen', '--subscribe', 'tolm', '--publish', 'm1', '--delay', '8'))
    const jsAddr = await ready(nodes[1])
    // Ours and js nodes, each joined to the hub or to the js listener.
    nodes.push(ours('dial', addr, jsAddr, '--subscribe', 'tolm', '--publish', 'm2', '--delay', '8', '--hold', '40'))
    nodes.push(js('dial', addr, '--subscribe', 'tolm', '--publish', 'm3', '--delay', '8', '--hold', '40'))
    nodes.push(ours('dial', jsAddr, '--subscribe', 'tolm', '--publish', 'm4', '--delay', '8', '--hold', '40'))
    nodes.push(js('dial', jsAddr, '--subscribe', 'tolm', '--publish', 'm5', '--delay', '8', '--hold', '40'))
    for (let i = 0; i < nodes.length; i++) {
      for (let j = 0; j < nodes.length; j++) {
        if (i !== j) await received(nodes[i], `m${j}`)
      }
    }
  } finally {
    for (const n of nodes.reverse()) await n.stop()
  }
})
