// Runs the exported recogniser through ONNX Runtime exactly as the engine does:
// encoder once per strip, then the decoder on the growing token prefix, reading the last
// score row, softmax, argmax (lowest index on ties), stop at <eos> or after 129 runs.
//
// usage: node ort_run.js MODEL_DIR INPUT.bin OUTPUT.json [--threads N] [--dump] [--repeat N] [--memory]
// INPUT.bin: int32 count, then per strip int32 width and float32 [3, 32, width].
// With --memory the encoder is skipped: per item int32 F, int32 V and float32 [1, F, V].
const fs = require('fs');
const path = require('path');
const { ort } = require('./ort_session');

const MAX_RUNS = 129;

function readMemories(file) {
  const buf = fs.readFileSync(file);
  let off = 0;
  const n = buf.readInt32LE(off); off += 4;
  const out = [];
  for (let i = 0; i < n; i++) {
    const f = buf.readInt32LE(off); const v = buf.readInt32LE(off + 4); off += 8;
    const data = new Float32Array(buf.buffer.slice(buf.byteOffset + off, buf.byteOffset + off + 4 * f * v));
    off += 4 * f * v;
    out.push({ f, v, data });
  }
  return out;
}

function readInputs(file) {
  const buf = fs.readFileSync(file);
  let off = 0;
  const n = buf.readInt32LE(off); off += 4;
  const out = [];
  for (let i = 0; i < n; i++) {
    const w = buf.readInt32LE(off); off += 4;
    const len = 3 * 32 * w;
    const data = new Float32Array(buf.buffer.slice(buf.byteOffset + off, buf.byteOffset + off + 4 * len));
    off += 4 * len;
    out.push({ w, data });
  }
  return out;
}

async function main() {
  const args = process.argv.slice(2);
  const [dir, input, output] = args;
  const opt = (name, def) => { const i = args.indexOf(name); return i >= 0 ? Number(args[i + 1]) : def; };
  const threads = opt('--threads', 2);
  const repeat = opt('--repeat', 1);
  const dump = args.includes('--dump');
  const so = { intraOpNumThreads: threads, interOpNumThreads: 1, graphOptimizationLevel: 'all' };
  const memOnly = args.includes('--memory');
  const enc = memOnly ? null : await ort.InferenceSession.create(path.join(dir, 'model_encoder.onnx'), so);
  const dec = await ort.InferenceSession.create(path.join(dir, 'model_decoder.onnx'), so);
  const strips = memOnly ? readMemories(input) : readInputs(input);
  const results = [];
  for (const s of strips) {
    let best = null;
    const allMs = [];
    for (let r = 0; r < repeat; r++) {
      const t0 = process.hrtime.bigint();
      const memory = memOnly ? new ort.Tensor('float32', s.data, [1, s.f, s.v])
        : (await enc.run({ [enc.inputNames[0]]: new ort.Tensor('float32', s.data, [1, 3, 32, s.w]) }))['memory'];
      const t1 = process.hrtime.bigint();
      const tokens = [1n];
      const ids = [], probs = [], rows = [];
      for (let run = 0; run < MAX_RUNS; run++) {
        const T = tokens.length;
        const out = (await dec.run({
          tgt_inp: new ort.Tensor('int64', BigInt64Array.from(tokens), [T, 1]),
          memory: memory,
        }))['output'];
        const V = out.dims[2];
        const row = out.data.subarray((T - 1) * V, T * V);
        if (dump) rows.push(Array.from(row));
        let m = -Infinity, arg = 0;
        for (let v = 0; v < V; v++) if (row[v] > m) { m = row[v]; arg = v; }
        let z = 0;
        for (let v = 0; v < V; v++) z += Math.exp(row[v] - m);
        if (arg === 2) break;
        ids.push(arg); probs.push(1 / z);
        tokens.push(BigInt(arg));
      }
      const t2 = process.hrtime.bigint();
      const res = { ids, probs, enc_ms: Number(t1 - t0) / 1e6, dec_ms: Number(t2 - t1) / 1e6 };
      res.ms = res.enc_ms + res.dec_ms;
      if (dump) { res.memory = Array.from(memory.data); res.memory_dims = memory.dims; res.rows = rows; }
      if (best === null || res.ms < best.ms) best = res;
      allMs.push(res.ms);
    }
    best.all_ms = allMs;
    results.push(best);
  }
  fs.writeFileSync(output, JSON.stringify(results));
}

main().catch((e) => { console.error(e); process.exit(1); });
