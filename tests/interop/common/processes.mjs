// The interop tests' side of a peer process (one of our probes or a js peer): it prints one JSON
// object per line on stdout. start() spawns it and keeps its lines; a test waits for a line, reads
// them in order (peers that answer commands on stdin) or waits for the exit, and stops it by pid.
import { spawn } from 'node:child_process'
import { mkdtempSync, writeFileSync } from 'node:fs'
import { randomBytes } from 'node:crypto'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createInterface } from 'node:readline'

// A new temporary directory for the test's files and HOME.
export const tempDir = (prefix) => mkdtempSync(join(tmpdir(), prefix))

// Writes a new random private-network key ("swarm.key" format) to dir/name; gives its path.
export function swarmKeyFile (dir, name = 'swarm.key') {
  const f = join(dir, name)
  writeFileSync(f, `/key/swarm/psk/1.0.0/\n/base16/\n${randomBytes(32).toString('hex')}\n`)
  return f
}

// Every process started here, for stopAll().
const children = []

// Starts `cmd args`. Options: `home` (its HOME), `env` (added to the environment), `stdin` (a
// pipe for commands; otherwise none). Gives a handle:
//   lines          the JSON lines printed so far (other output is skipped)
//   logs           the stderr lines so far; stderr() all of it as text
//   waitFor(pred, ms = 60000, what)   the first line matching `pred`; fails on timeout or exit
//   waitForLog(re, ms = 60000)        the first stderr line matching `re`
// (the deadlines bound a failure: a node process starting on a loaded machine can take tens of
// seconds before its first line)
//   next(ms = 60000)                  the next line not yet taken by next()
//   send(obj)      writes `obj` as one JSON line to stdin
//   exited         resolves with the exit code
//   stop()         SIGTERM by pid unless it has exited; resolves with the exit code
export function start (cmd, args, { home, env = {}, stdin = false } = {}) {
  const fullEnv = { ...process.env, ...env }
  if (home) fullEnv.HOME = home
  const child = spawn(cmd, args, { env: fullEnv, stdio: [stdin ? 'pipe' : 'ignore', 'pipe', 'pipe'] })
  children.push(child)
  const lines = []
  const logs = []
  const waiters = []
  let taken = 0
  const wake = () => { for (const w of [...waiters]) w() }
  createInterface({ input: child.stdout }).on('line', (line) => {
    try { lines.push(JSON.parse(line)) } catch { return }
    wake()
  })
  createInterface({ input: child.stderr }).on('line', (line) => { logs.push(line); wake() })
  // 'close' comes after the last of stdout and stderr has been read.
  let closed = false
  const exited = new Promise((resolve) => child.on('close', (code) => { closed = true; wake(); resolve(code) }))
  const stderr = () => logs.join('\n')
  const tail = () => stderr().slice(-4000)

  // Resolves with find() once it gives something; rejects after `ms` or, with `onExit`, at exit.
  const waitUntil = (find, ms, describe, onExit) => new Promise((resolve, reject) => {
    const done = () => { clearTimeout(timer); waiters.splice(waiters.indexOf(check), 1) }
    const check = () => {
      const found = find()
      if (found !== undefined) { done(); resolve(found) } else if (onExit && closed) { done(); reject(new Error(`exited waiting for ${describe()}`)) }
    }
    const timer = setTimeout(() => { done(); reject(new Error(`timed out waiting for ${describe()}`)) }, ms)
    waiters.push(check)
    check()
  })
  const p = {
    child,
    lines,
    logs,
    exited,
    stderr,
    waitFor: (pred, ms = 60000, what = 'a line') =>
      waitUntil(() => lines.find(pred), ms, () => `${what} from ${args[0] ?? cmd}: ${JSON.stringify(lines)}\n${tail()}`, true),
    waitForLog: (re, ms = 60000) =>
      waitUntil(() => logs.find((l) => re.test(l)), ms, () => `log ${re}: ${tail()}`, false),
    next: (ms = 60000) =>
      waitUntil(() => (taken < lines.length ? lines[taken++] : undefined), ms, () => `an answer: ${tail()}`, true),
    send: (obj) => child.stdin.write(JSON.stringify(obj) + '\n'),
    stop: () => {
      if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, 'SIGTERM')
      return exited
    }
  }
  return p
}

// Waits for a started process to end; resolves with its exit code and lines.
export async function finished (p) {
  const code = await p.exited
  return { code, lines: p.lines }
}

// Runs `cmd args` to its end (start() options); resolves as finished().
export const run = (cmd, args, options) => finished(start(cmd, args, options))

// Stops every process started here that still runs; resolves once they have exited.
export function stopAll () {
  const all = children.splice(0)
  return Promise.all(all.map((c) => {
    if (c.exitCode !== null || c.signalCode !== null) return null
    const exited = new Promise((resolve) => c.once('close', resolve))
    process.kill(c.pid, 'SIGTERM')
    return exited
  }))
}

// The lines of one event.
export const ev = (lines, name) => lines.filter((l) => l.event === name)
