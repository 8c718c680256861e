// AutoNAT v1 between our p2p-probe and js-libp2p AutoNAT peers, both ways.
//
// The js peer never asks about or dials private addresses (loopback included), so all but the
// first test run in a network namespace of their own (unshare, no root needed) whose loopback
// carries two public-range addresses, OURS for our node and JS for the js node. Nothing leaves
// the namespace. Where the namespace cannot be made, those tests are skipped with the reason.
import { after, test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, spawnSync } from 'node:child_process'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import path from 'node:path'
import { start as startProcess, stopAll } from '../common/processes.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const JS_PEER = path.join(here, 'autonat_peer.mjs')
const PROBE = process.env.P2P_PROBE
if (!PROBE) throw new Error('P2P_PROBE is not set')

const OURS = '11.0.0.1'
const JS = '12.0.0.2'
const OK = 0
const E_DIAL_ERROR = 100
const E_DIAL_REFUSED = 101

// The namespace: a holder process keeps it alive and the test's processes join it with nsenter.
// Made once; gives null when it is usable, else why not.
let holder = null
let nsReady = null
function namespace () {
  nsReady ??= (async () => {
    for (const tool of ['unshare', 'nsenter', 'ip']) {
      if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) return `${tool} is not installed`
    }
    const script = `ip link set lo up && ip addr add ${OURS}/32 dev lo && ip addr add ${JS}/32 dev lo && echo up && read x`
    holder = spawn('unshare', ['-rn', 'sh', '-c', script], { stdio: ['pipe', 'pipe', 'pipe'] })
    const stderr = []
    holder.stderr.on('data', (d) => stderr.push(String(d)))
    const up = await new Promise((resolve) => {
      createInterface({ input: holder.stdout }).once('line', () => resolve(true))
      holder.on('exit', () => resolve(false))
    })
    if (!up) return 'cannot make a network namespace: ' + stderr.join('').trim()
    const join = spawnSync('nsenter', ['-t', String(holder.pid), '-U', '-n', '--preserve-credentials', 'true'])
    if (join.status !== 0) return 'cannot join the network namespace: ' + String(join.stderr).trim()
    return null
  })()
  return nsReady
}
after(() => { if (holder && holder.exitCode == null) holder.kill('SIGTERM') })

// Runs `body` inside the namespace, or skips the test with the reason it cannot be made.
function inNs (body) {
  return async (t) => {
    const why = await namespace()
    if (why) return t.skip(why)
    try {
      await body(t)
    } finally {
      stopAll()
    }
  }
}

const start = (cmd, args, env = {}) => startProcess(cmd, args, { env })
function inNamespace (cmd, args, env) {
  return start('nsenter', ['-t', String(holder.pid), '-U', '-n', '--preserve-credentials', cmd, ...args], env)
}
const ours = (ns, ...args) => ns ? inNamespace(PROBE, args) : start(PROBE, args)
const js = (ns, ...args) => {
  const env = { DEBUG: 'libp2p:auto-nat*' }
  return ns ? inNamespace(process.execPath, [JS_PEER, ...args], env) : start(process.execPath, [JS_PEER, ...args], env)
}

test('js AutoNAT service refuses to dial back our loopback address', async () => {
  try {
    const peer = js(false, '--listen', '/ip4/127.0.0.1/tcp/0')
    const ready = await peer.waitFor((e) => e.event === 'ready', 20000, 'js ready')
    const addr = `${ready.listening[0]}/p2p/${ready.peerId}`
    const probe = ours(false, 'dial', addr, '--autonat-probe')
    const r = await probe.waitFor((e) => e.event === 'autonat', 20000, 'our probe')
    assert.equal(r.ok, true, JSON.stringify(r))
    assert.equal(r.status, E_DIAL_REFUSED, JSON.stringify(r))
    assert.equal(r.reachability, 0, 'a refusal says nothing about reachability')
  } finally {
    stopAll()
  }
})

// The js service (this pinned version) resolves a dial-back to the asker through the connection
// the request came on, then closes that connection before it sends its answer. Our client must
// take the lost answer as no evidence: neither public nor private.
for (const [name, announce, wrongVerdict] of [
  ['its reachable address', null, 2],
  ['an address where nothing listens', `/ip4/${OURS}/tcp/1`, 1]
]) {
  test(`our AutoNAT client asks a js service about ${name}`, inNs(async (t) => {
    const args = ['listen', '--listen', `/ip4/${OURS}/tcp/0`, '--autonat-probe']
    if (announce) args.push('--announce', announce)
    const probe = ours(true, ...args)
    const ready = await probe.waitFor((e) => e.event === 'ready', 20000, 'our ready')
    const peer = js(true, '--listen', `/ip4/${JS}/tcp/0`, '--dial', ready.listening[0])
    const r = await probe.waitFor((e) => e.event === 'autonat', 40000, 'our probe')
    await peer.waitForLog(/incoming request from/)
    t.diagnostic('our probe: ' + JSON.stringify(r))
    assert.notEqual(r.reachability, wrongVerdict, JSON.stringify(r))
    if (r.ok && r.status === OK) assert.equal(r.reachability, 1, JSON.stringify(r))
    else if (r.ok && r.status === E_DIAL_ERROR) assert.equal(r.reachability, 2, JSON.stringify(r))
    else assert.equal(r.reachability, 0, 'no answer, no verdict: ' + JSON.stringify(r))
    assert.ok(!probe.lines.some((e) => e.event === 'reachability' && e.reachability === wrongVerdict))
  }))
}

test('our AutoNAT service confirms a js node\'s public address', inNs(async () => {
  const probe = ours(true, 'listen', '--listen', `/ip4/${OURS}/tcp/0`, '--autonat-service')
  const ready = await probe.waitFor((e) => e.event === 'ready', 20000, 'our ready')
  const peer = js(true, '--listen', `/ip4/${JS}/tcp/0`, '--dial', ready.listening[0])
  const jsReady = await peer.waitFor((e) => e.event === 'ready', 20000, 'js ready')
  const jsAddr = jsReady.listening[0]
  assert.deepEqual(jsReady.multiaddrs, [], 'an unverified public address is not announced yet')
  const answer = await probe.waitFor((e) => e.event === 'autonatAnswer', 20000, 'our answer')
  assert.equal(answer.peerId, jsReady.peerId)
  assert.equal(answer.status, OK, JSON.stringify(answer))
  assert.equal(answer.addr, jsAddr)
  await peer.waitFor((e) => e.event === 'addresses' && e.multiaddrs.includes(`${jsAddr}/p2p/${jsReady.peerId}`),
    20000, 'the js node to announce its verified address')
}))

test('our AutoNAT service reports a js node behind a firewall as not dialable', inNs(async () => {
  const probe = ours(true, 'listen', '--listen', `/ip4/${OURS}/tcp/0`, '--autonat-service')
  const ready = await probe.waitFor((e) => e.event === 'ready', 20000, 'our ready')
  const peer = js(true, '--listen', `/ip4/${JS}/tcp/0`, '--dial', ready.listening[0], '--firewall')
  const jsReady = await peer.waitFor((e) => e.event === 'ready', 20000, 'js ready')
  const answer = await probe.waitFor((e) => e.event === 'autonatAnswer', 20000, 'our answer')
  assert.equal(answer.peerId, jsReady.peerId)
  assert.equal(answer.status, E_DIAL_ERROR, JSON.stringify(answer))
  // The js node counts the failure against its address and keeps it unannounced.
  await peer.waitForLog(/success 0 failure 1/)
  assert.ok(!peer.lines.some((e) => e.event === 'addresses' && e.multiaddrs.length > 0), JSON.stringify(peer.lines))
}))
