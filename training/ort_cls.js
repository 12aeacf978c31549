// Runs an orientation classifier through ONNX Runtime as the engine does: blocks of
// 3 x 48 x 192 floats in batches of at most 6, input 0 by its own name, output "output".
//
// usage: node ort_cls.js MODEL.onnx INPUT.bin OUTPUT.json [--threads N]
// INPUT.bin: int32 count, then float32 [count, 3, 48, 192].
// OUTPUT.json: {"logits": [[upright, upside down], ...], "dims": [...], "ms": per batch}.
const fs = require('fs');
const { ort, openSession } = require('./ort_session');

const BLOCK = 3 * 48 * 192;
const BATCH = 6;

async function main() {
  const args = process.argv.slice(2);
  const [, input, output] = args;
  const session = await openSession(args);
  const buf = fs.readFileSync(input);
  const n = buf.readInt32LE(0);
  const data = new Float32Array(buf.buffer.slice(buf.byteOffset + 4, buf.byteOffset + 4 + 4 * n * BLOCK));
  const logits = [];
  const ms = [];
  let dims = null;
  for (let s = 0; s < n; s += BATCH) {
    const m = Math.min(BATCH, n - s);
    const t = new ort.Tensor('float32', data.subarray(s * BLOCK, (s + m) * BLOCK), [m, 3, 48, 192]);
    const t0 = process.hrtime.bigint();
    const out = (await session.run({ [session.inputNames[0]]: t }))['output'];
    ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
    dims = out.dims;
    for (let k = 0; k < m; k++) logits.push([out.data[2 * k], out.data[2 * k + 1]]);
  }
  fs.writeFileSync(output, JSON.stringify({ logits, dims, ms }));
}

main().catch((e) => { console.error(e); process.exit(1); });
