// Pub-sub interop of our router (pubsub-probe) with standard js-libp2p gossipsub peers
// (pubsub_peer.mjs), both ways, on 127.0.0.1. Each test starts its peers itself and stops them
// by pid. PUBSUB_PROBE names the probe.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { mkdtempSync, writeFileSync } from 'node:fs'
import { randomBytes } from 'node:crypto'
import { tmpdir } from 'node:os'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
const probe = process.env.PUBSUB_PROBE
const dir = mkdtempSync(join(tmpdir(), 'tolm-pubsub-interop-'))
const swarmKey = join(dir, 'swarm.key')
writeFileSync(swarmKey, `/key/swarm/psk/1.0.0/\n/base16/\n${randomBytes(32).toString('hex')}\n`)

function start (cmd, args) {
  const child = spawn(cmd, args, { env: { ...process.env, HOME: dir }, stdio: ['ignore', 'pipe', 'pipe'] })
  const lines = []
  let buf = ''
  let stderr = ''
  const waiters = []
  child.stdout.on('data', (d) => {
    buf += d
    let i
    while ((i = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, i)
      buf = buf.slice(i + 1)
      try { lines.push(JSON.parse(line)) } catch { continue }
      for (const w of [...waiters]) w()
    }
  })
  child.stderr.on('data', (d) => { stderr += d })
  const exited = new Promise((resolve) => child.on('exit', (code) => { for (const w of [...waiters]) w(); resolve(code) }))
  const waitFor = (pred, ms = 20000) => new Promise((resolve, reject) => {
    const check = () => {
      const found = lines.find(pred)
      if (found) { done(); resolve(found) } else if (child.exitCode !== null) { done(); reject(new Error(`exited: ${JSON.stringify(lines)} ${stderr}`)) }
    }
    const timer = setTimeout(() => { done(); reject(new Error(`timeout: ${JSON.stringify(lines)} ${stderr}`)) }, ms)
    const done = () => { clearTimeout(timer); waiters.splice(waiters.indexOf(check), 1) }
    waiters.push(check)
    check()
  })
  return { child, lines, waitFor, exited, stop: () => { if (child.exitCode === null) process.kill(child.pid, 'SIGTERM'); return exited } }
}

const js = (...args) => start(process.execPath, [join(here, 'pubsub_peer.mjs'), ...args, '--swarm-key', swarmKey])
const ours = (...args) => start(probe, [...args, '--swarm-key', swarmKey])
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
