// The peer of the program's local ingestion work on a folder: text from each
// file (pdftotext for PDFs), cut into overlapping windows of 512 tokens'
// worth of bytes as the program cuts them, each piece's tokens counted with the
// npm tiktoken package (cl100k_base), and every chunk inserted into an FTS5
// table with the program's tokenizer through the sqlite3 command, one
// transaction per file. Prints "files: N chunks: M bytes: B" (B: the bytes of
// chunk text).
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

// The program's cut, on the UTF-8 bytes: a window of 4 x 512 bytes ends after
// the last ".", "!" or "?" in its final fifth, else at the last space there;
// the next window starts 4 x 50 bytes before that end but at least 512 bytes
// on, also past the window that reached the end of the text. A text no longer
// than one window is one piece, untrimmed.
const size = 512;
const window = 4 * size;
const overlap = 4 * 50;
const region = Math.floor(window / 5);
const continuation = (b) => (b & 0xc0) === 0x80;
function chunks(text) {
  const bytes = Buffer.from(text, "utf8");
  const n = bytes.length;
  if (n <= window) return [text];
  const out = [];
  for (let start = 0; start < n; ) {
    let end = Math.min(start + window, n);
    if (end < n) {
      while (end > start && continuation(bytes[end])) end -= 1;
      if (end > start) {
        let from = 0;
        if (end > region) {
          from = end - region;
          while (from > 0 && continuation(bytes[from])) from -= 1;
        }
        let cut = -1;
        for (let i = end; i > from && cut < 0; i -= 1) {
          const c = bytes[i - 1];
          if (c === 0x2e || c === 0x21 || c === 0x3f) cut = i;
        }
        for (let i = end; i > from && cut < 0; i -= 1) if (bytes[i - 1] === 0x20) cut = i - 1;
        if (cut >= 0) end = cut;
      } else {
        end = start;
      }
    }
    const piece = bytes.toString("utf8", start, end).trim();
    if (piece) out.push(piece);
    start += Math.max(end - start - overlap, size);
    while (start < n && continuation(bytes[start])) start += 1;
  }
  return out;
}

const sql = spawn("sqlite3", [db], { stdio: ["pipe", "inherit", "inherit"] });
sql.stdin.write("CREATE VIRTUAL TABLE chunks_fts USING fts5(document UNINDEXED, content, tokens UNINDEXED, tokenize='porter unicode61');\n");
let files = 0;
let total = 0;
let bytes = 0;
for (const name of fs.readdirSync(dir).sort()) {
  const file = path.join(dir, name);
  // Each page's text ends with a form feed in both; the program also puts a
  // line break between two pages.
  const text = name.endsWith(".pdf")
    ? execFileSync("pdftotext", ["-enc", "UTF-8", file, "-"], { maxBuffer: 1 << 28 })
        .toString("utf8")
        .replace(/\f(?!$)/g, "\f\n")
    : fs.readFileSync(file, "utf8");
  const pieces = chunks(text);
  for (const c of pieces) bytes += Buffer.byteLength(c);
  const rows = pieces.map((c) => `('${name}', '${c.replace(/'/g, "''")}', ${enc.encode(c, "all").length})`);
  sql.stdin.write(`BEGIN;\nINSERT INTO chunks_fts VALUES ${rows.join(",\n")};\nCOMMIT;\n`);
  files += 1;
  total += rows.length;
}
sql.stdin.end();
sql.on("close", (code) => {
  console.log(`files: ${files} chunks: ${total} bytes: ${bytes}`);
  process.exit(code);
});
