// Runs an English recogniser through ONNX Runtime as the engine does: each batch a tensor
// [n, 3, 48, W] fed to input 0 by its own name, output "output" read whole.
//
// usage: node ort_en.js MODEL.onnx INPUT.bin OUTPUT.json [--threads N]
// INPUT.bin: int32 batch count, then per batch int32 n, int32 W and float32 [n, 3, 48, W].
// OUTPUT.json: {"batches": [{"dims": [...], "data": [...], "ms": ...}, ...]}.
const fs = require('fs');
const { ort, openSession } = require('./ort_session');

async function main() {
  const args = process.argv.slice(2);
  const [, input, output] = args;
  const session = await openSession(args);
  const buf = fs.readFileSync(input);
  const count = buf.readInt32LE(0);
  let at = 4;
  const batches = [];
  for (let b = 0; b < count; b++) {
    const n = buf.readInt32LE(at);
    const w = buf.readInt32LE(at + 4);
    at += 8;
    const size = n * 3 * 48 * w;
    const data = new Float32Array(buf.buffer.slice(buf.byteOffset + at, buf.byteOffset + at + 4 * size));
    at += 4 * size;
    const t0 = process.hrtime.bigint();
    const out = (await session.run({ [session.inputNames[0]]: new ort.Tensor('float32', data, [n, 3, 48, w]) }))['output'];
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    batches.push({ dims: out.dims, data: Array.from(out.data), ms });
  }
  fs.writeFileSync(output, JSON.stringify({ batches }));
}

main().catch((e) => { console.error(e); process.exit(1); });
