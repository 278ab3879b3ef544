// Times the npm tiktoken package (cl100k_base, every special token allowed)
// on a corpus file, single-threaded, best of a few runs; encoder creation is
// not timed. Prints "tokens: N" and "throughput: X MB/s".
//
//   node tiktoken_bench.js FILE [RUNS] [NODE_MODULES_DIR]
"use strict";

const fs = require("fs");
const path = require("path");

const file = process.argv[2];
const runs = Math.max(1, parseInt(process.argv[3] || "5", 10));
const modules = process.argv[4] || path.join(__dirname, "..", "..", "node_modules");
if (!file) {
  console.error("usage: node tiktoken_bench.js FILE [RUNS] [NODE_MODULES_DIR]");
  process.exit(2);
}
const { get_encoding } = require(path.join(modules, "tiktoken"));
const bytes = fs.readFileSync(file);
const text = bytes.toString("utf8");
const enc = get_encoding("cl100k_base");

let best = Infinity;
let tokens = 0;
for (let r = 0; r < runs; r++) {
  const t0 = process.hrtime.bigint();
  const ids = enc.encode(text, "all");
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  tokens = ids.length;
  best = Math.min(best, s);
}
enc.free();
console.log("tokens: " + tokens);
console.log("throughput: " + (bytes.length / 1e6 / best).toFixed(2) + " MB/s");
