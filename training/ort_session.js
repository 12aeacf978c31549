// ONNX Runtime for the Node runners (installed by training/setup.sh outside the work tree;
// LUMO_ORT_DIR overrides), and the one-model session they open from their arguments:
// MODEL.onnx first, then an optional --threads N (default 1).
const path = require('path');
const os = require('os');
const ortDir = process.env.LUMO_ORT_DIR || path.join(os.homedir(), '.cache', 'lumo', 'onnxruntime-node');
const ort = require(path.join(ortDir, 'node_modules', 'onnxruntime-node'));

function openSession(args) {
  const i = args.indexOf('--threads');
  const threads = i >= 0 ? Number(args[i + 1]) : 1;
  return ort.InferenceSession.create(args[0], { intraOpNumThreads: threads, interOpNumThreads: 1 });
}

module.exports = { ort, openSession };
