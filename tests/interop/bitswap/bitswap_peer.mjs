// A standard bitswap peer (js-libp2p with @helia/bitswap, pinned in ../package.json) for the
// bitswap interop tests.
//
//   node bitswap_peer.mjs listen --swarm-key FILE [--block TEXT]... [--forge]
//   node bitswap_peer.mjs dial MULTIADDR --swarm-key FILE [--want CID] [--timeout SECONDS]
//
// Prints one JSON object per line, like p2p-probe: {"event":"ready",...}, one
// {"event":"block","cid":...} per served block, and for --want {"event":"want","ok":...,"cid":...,
// "text":...,"sha256":...}. --forge stores other bytes under each served block's id, so the peer
// answers wants with data that does not match the id. `dial` exits 0 only when the want succeeded.
import { createHash } from 'node:crypto'
import { multiaddr } from '@multiformats/multiaddr'
import { createBitswap } from '@helia/bitswap'
import { MemoryBlockstore } from 'blockstore-core'
import { CID } from 'multiformats/cid'
import * as raw from 'multiformats/codecs/raw'
import { sha256 } from 'multiformats/hashes/sha2'
import { createNode, emit, readyLine, runMain, stopOnSignal } from '../common/node.mjs'

function parseArgs (argv) {
  const a = { mode: argv[0], target: null, swarmKey: null, blocks: [], want: null, timeout: 20, forge: false }
  for (let i = 1; i < argv.length; i++) {
    const s = argv[i]
    if (s === '--swarm-key') a.swarmKey = argv[++i]
    else if (s === '--block') a.blocks.push(argv[++i])
    else if (s === '--want') a.want = argv[++i]
    else if (s === '--timeout') a.timeout = Number(argv[++i])
    else if (s === '--forge') a.forge = true
    else if (!s.startsWith('--') && a.target == null) a.target = s
    else throw new Error('unknown argument ' + s)
  }
  return a
}

// Content routing that knows nobody: blocks come from connected peers only.
const noRouting = {
  async * findProviders () {},
  async provide () {},
  async cancelReprovide () {},
  async put () {},
  async get () { throw new Error('not found') },
  async * findPeer () {},
  async * getClosestPeers () {}
}

async function main () {
  const a = parseArgs(process.argv.slice(2))
  const node = await createNode({ listen: a.mode === 'listen' ? ['/ip4/127.0.0.1/tcp/0'] : [], swarmKey: a.swarmKey })
  const blockstore = new MemoryBlockstore()
  const bitswap = createBitswap({ libp2p: node, blockstore, routing: noRouting, logger: node.logger })
  await bitswap.start()
  node.addEventListener('peer:connect', (e) => emit({ event: 'connected', peerId: e.detail.toString() }))
  emit(readyLine(node))
  for (const text of a.blocks) {
    const data = new TextEncoder().encode(text)
    const cid = CID.createV1(raw.code, await sha256.digest(data))
    const stored = a.forge ? new TextEncoder().encode('forged: ' + text) : data
    await blockstore.put(cid, stored)
    emit({ event: 'block', cid: cid.toString(), size: data.length })
  }

  if (a.mode === 'listen') {
    stopOnSignal(async () => { await bitswap.stop(); await node.stop() })
    return
  }

  let ok = false
  try {
    await node.dial(multiaddr(a.target), { signal: AbortSignal.timeout(15000) })
    emit({ event: 'connect', ok: true })
    if (a.want) {
      const cid = CID.parse(a.want)
      const start = Date.now()
      try {
        const data = await bitswap.want(cid, { signal: AbortSignal.timeout(a.timeout * 1000) })
        const digest = await sha256.digest(data)
        const matches = cid.multihash.code !== sha256.code || Buffer.from(digest.bytes).equals(Buffer.from(cid.multihash.bytes))
        emit({
          event: 'want',
          ok: matches,
          cid: a.want,
          size: data.length,
          sha256: createHash('sha256').update(data).digest('hex'),
          text: Buffer.from(data).toString('utf8'),
          seconds: (Date.now() - start) / 1000
        })
        ok = matches
      } catch (err) {
        emit({ event: 'want', ok: false, cid: a.want, error: String(err) })
      }
    } else {
      ok = true
    }
  } catch (err) {
    emit({ event: 'connect', ok: false, error: String(err) })
  }
  emit({ event: 'done', ok })
  await bitswap.stop()
  await node.stop()
  process.exit(ok ? 0 : 1)
}

runMain(main)
