// The peer of the program's local ingestion work on a folder: text from each
// file (pdftotext for PDFs), cut into windows of 512 tokens' worth of bytes
// at a sentence end with an overlap, each window's tokens counted with the
// npm tiktoken package (cl100k_base), and every chunk inserted into an FTS5
// table through the sqlite3 command, one transaction per file. Prints
// "files: N chunks: M".
//
//   node peer.js DIR DB [NODE_MODULES_DIR]
"use strict";

const fs = require("fs");
const path = require("path");
const { execFileSync, spawn } = require("child_process");

const [dir, db] = process.argv.slice(2, 4);
const modules = process.argv[4] || path.join(__dirname, "..", "..", "node_modules");
if (!dir || !db) {
  console.error("usage: node peer.js DIR DB [NODE_MODULES_DIR]");
  process.exit(2);
}
const { get_encoding } = require(path.join(modules, "tiktoken"));
const enc = get_encoding("cl100k_base");

const window = 512 * 4;
const overlap = 50 * 4;
function chunks(text) {
  const out = [];
  for (let start = 0; start < text.length; ) {
    let end = Math.min(start + window, text.length);
    if (end < text.length) {
      const cut = text.lastIndexOf(".", end - 1);
      if (cut > end - window / 5) end = cut + 1;
    }
    const piece = text.slice(start, end).trim();
    if (piece) out.push(piece);
    if (end >= text.length) break;
    start = Math.max(end - overlap, start + 1);
  }
  return out;
}

const sql = spawn("sqlite3", [db], { stdio: ["pipe", "inherit", "inherit"] });
sql.stdin.write("CREATE VIRTUAL TABLE chunks_fts USING fts5(document, content, tokens UNINDEXED);\n");
let files = 0;
let total = 0;
for (const name of fs.readdirSync(dir).sort()) {
  const file = path.join(dir, name);
  const text = name.endsWith(".pdf")
    ? execFileSync("pdftotext", ["-enc", "UTF-8", file, "-"], { maxBuffer: 1 << 28 }).toString("utf8")
    : fs.readFileSync(file, "utf8");
  const rows = chunks(text).map((c) => `('${name}', '${c.replace(/'/g, "''")}', ${enc.encode(c, "all").length})`);
  sql.stdin.write(`BEGIN;\nINSERT INTO chunks_fts VALUES ${rows.join(",\n")};\nCOMMIT;\n`);
  files += 1;
  total += rows.length;
}
sql.stdin.end();
sql.on("close", (code) => {
  console.log(`files: ${files} chunks: ${total}`);
  process.exit(code);
});
