// Prints reference token ids of the npm tiktoken package for a fixed corpus,
// one case per line: name, TAB, the UTF-8 bytes encoded in Base64, TAB, the
// ids joined by commas.
//
//   node tiktoken_reference.js NODE_MODULES_DIR
//
// Bytes are taken from Buffer.from(text, "utf8"), which turns lone
// surrogates into U+FFFD exactly as the package does, so the C++ side
// encodes the very bytes the package saw.
"use strict";

const path = require("path");
const modules = process.argv[2] || path.join(__dirname, "..", "..", "node_modules");
const { get_encoding } = require(path.join(modules, "tiktoken"));
const enc = get_encoding("cl100k_base");

const cases = [];
const add = (name, text) => cases.push([name, text]);

// Deterministic pseudo-random numbers (mulberry32).
let seed = 0x7e55a7;
function rand() {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (s) => s[Math.floor(rand() * s.length)];

// --- prose -------------------------------------------------------------------
add("empty", "");
add("prose", "The quick brown fox jumps over the lazy dog. It's 5 o'clock somewhere; isn't it?");
add("contractions", "I'm sure they'll say we've done what you'd've DONE. THEY'RE here. He'S, She'LL, 'd 'D 's");
add("long-s", "'ſ 'ſt 'ſ' ſ 'Ｓ 'K 'K");
add("paragraphs",
  "Tessaryn keeps your notes in one place.\n\nSearch them, ask questions, get answers with citations.\n" +
  "   Indented line\n\tTabbed line\r\nWindows line\rOld Mac line\n");
add("punctuation", "Hello!!! What?!?! ... \u2026 -- \u2014 \u00ab\u00bb \"quoted\" 'single' (paren) [brack] {brace} <angle>");
add("urls", "See https://example.com/path?query=1&x=%20y#frag or mail someone@example.org.");

// --- code --------------------------------------------------------------------
add("cpp",
  "#include <vector>\nint main(int argc, char** argv) {\n  std::vector<int> v{1, 2, 3};\n" +
  "  for (auto& x : v) x *= 2;\n  return v.size() > 2 ? 0 : 1;\n}\n");
add("python",
  "def f(x):\n    if x <= 0:\n        return []\n    return [i ** 2 for i in range(x)]  # squares\n\n\n\nprint(f(10))\n");
add("json", '{"key": "value", "n": 12345, "list": [1.5e-3, true, null], "nested": {"a": {}}}');
add("html", "<div class=\"x\">&nbsp;&amp;<br/></div><!-- comment -->");
add("shell", "cat file.txt | grep -E '^[a-z]+$' >> out.log 2>&1 && echo $?");

// --- scripts -----------------------------------------------------------------
add("chinese", "我们的系统把您的文件变成可搜索的知识库。这是一个测试，包含标点符号！");
add("japanese", "日本語のテキストです。カタカナとひらがな、そして漢字。");
add("korean", "안녕하세요. 한국어 텍스트를 토큰화합니다.");
add("arabic", "مرحبا بالعالم، هذا نص عربي. ١٢٣٤٥");
add("hindi", "नमस्ते दुनिया। यह हिंदी पाठ है। १२३");
add("cyrillic-greek", "Привет, мир! Ελληνικά κείμενα. Ωμέγα");
add("thai", "สวัสดีครับ นี่คือข้อความภาษาไทย");
add("long-cjk", "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想已通并提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知较将组见计别她手角期根论运农指几九区强放决西被干做必战先回则任取据处队南给色光门即保治北造百规热领七海口东导器压志世金增争济阶油思术极交受联什认六共权收证改清己美再采转更单风切打白教速花带安场身车例真务具万每目至达走积示议声报斗完类八离华名确才科张信马节话米整空元况今集温传土许步群广石记需段研界拉林律叫且究观越织装影算低持音众书布复容儿须际商非验连断深难近矿千周委素技备半办青省列习响约支般史感劳便团往酸历市克何除消构府称太准精值号率族维划选标写存候毛亲快效斯院查江型眼王按格养易置派层片始却专状育厂京识适属圆包火住调满县局照参红细引听该铁价严");

// --- emoji ---------------------------------------------------------------------
add("emoji", "Hi 👋🏽 family: 👨‍👩‍👧‍👦 flags 🇩🇪🇯🇵 heart ❤️ keycap 1️⃣ #️⃣ 😀😃😄 🧑🏿‍🚀");
add("emoji-run", "🔥".repeat(50) + " " + "🙂🙃".repeat(20));

// --- numbers -------------------------------------------------------------------
add("numbers", "0 1 12 123 1234 12345 123456 1234567 3.14159 -42 +7 1,000,000 1e10 0x1F 2024-12-15 12:30:45");
add("number-scripts", "٣٤٥٦ ١٢ ०१२३४ ①②③ ²³¹ ¼½¾ ０１２３４５ Ⅻ 𝟙𝟚𝟛");
add("digits-long", "31415926535897932384626433832795028841971693993751058209749445923");
add("mixed-alnum", "abc123def4567ghi89 x1y22z333 A1B2C3 v2.0.1-beta+exp.sha.5114f85");

// --- white space -----------------------------------------------------------------
add("spaces", "a" + " ".repeat(17) + "b");
add("trailing-spaces", "end   ");
add("leading-spaces", "     start");
add("newlines", "a\n\n\nb\r\n\r\nc\n \n \nd");
add("tabs", "\t\tx\t \ty\t\t\t");
add("only-space", "   ");
add("only-newlines", "\n\n\n\n");
add("mixed-ws", " \t\n \u00a0\u3000\u2028\u2029\u0085\u000b\u000c x \u00a0y\u3000z\u0085w");
add("nbsp-words", "a\u00a0b\u00a0\u00a0c \u00a0d\u202fe\u205ff\u1680g\u2007h");
add("space-before-punct", "x  !!  ?? \n\n!! \r\n..");

// --- special tokens --------------------------------------------------------------
add("special-all", "<|endoftext|><|fim_prefix|><|fim_middle|><|fim_suffix|><|endofprompt|>");
add("special-in-text", "Before<|endoftext|>after and <|endofprompt|> end.");
add("special-near-miss", "<|endoftext <|endoftext| <|ENDOFTEXT|> <| endoftext|> <|endoftext|>|> <|<|endoftext|>|>");
add("special-spaced", "  <|endoftext|>  \n<|endoftext|>\n  ");
add("special-unknown", "<|im_start|>user<|im_end|> <|fim_pad|>");

// --- odd sequences ---------------------------------------------------------------
add("lone-surrogates", "a\uD800b\uDFFFc\uDBFF\uD800 \uDC00");
add("replacement-and-nonchars", "\uFFFD\uFFFE\uFFFF \uFDD0 \u{10FFFF}\u{FFFFE}");
add("controls", "\u0000\u0001\u0007\u001b[31mred\u001b[0m\u007f\u0080\u009f");
add("combining", "e\u0301 n\u0303 a\u0308\u0304 Z\u0335\u0321\u0327a\u0337l\u0338g\u0334o\u0336");
add("zero-width", "zero\u200bwidth\u200cnon\u200djoiner\u2060word\uFEFFbom");
add("bom-start", "\uFEFFstart");
add("private-use", "\uE000\uF8FF\u{F0000}\u{100000}");
add("rtl-marks", "abc\u200fdef\u202eghi\u202c");
add("tags", "\u{E0041}\u{E0042}\u{E007F} \u{E0100}");

// --- long pieces -----------------------------------------------------------------
add("one-letter-5000", "a".repeat(5000));
add("one-letter-upper", "Z".repeat(3001));
add("digits-3000", "7".repeat(3000));
{
  const b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  let s = "";
  for (let i = 0; i < 6000; i++) s += pick(b64);
  add("base64-run", s + "==");
  let h = "";
  for (let i = 0; i < 4000; i++) h += pick("0123456789abcdef");
  add("hex-run", h);
}
add("punct-run", "-=".repeat(800) + "\n" + "*".repeat(700));
add("space-run", " ".repeat(3000) + "x" + "\n".repeat(500) + " ".repeat(300));

// --- random mixtures ---------------------------------------------------------------
{
  const pools = [
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ",
    "0123456789",
    " \t\n\r  ",
    "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~",
    "éüñßøåçÉÜÑ", "中文字符测试", "ひらがなカタカナ", "한국어", "😀🎉👍🏽❤️", "\u00a0\u3000\u0085\u2028",
    "'s'S're'VE'll'd'M", "<|endoftext|>", "\u0301\u200d\uFEFF", "٣४①²",
  ];
  for (let k = 0; k < 300; k++) {
    const len = 1 + Math.floor(rand() * 120);
    let s = "";
    for (let i = 0; i < len; i++) {
      const pool = pick(pools);
      s += pool.length > 12 && rand() < 0.2 ? pool : Array.from(pool)[Math.floor(rand() * Array.from(pool).length)];
    }
    add("random-" + k, s);
  }
}

// --- every code point in a few contexts ---------------------------------------------
// Joins with digits, letters, repeats, punctuation, apostrophes and white
// space show how the split pattern classes each character. Large uniform
// blocks (ideographs, syllables, private use) are sampled.
{
  const sampled = [[0x3400, 0xa000], [0xac00, 0xd7a4], [0xe000, 0xf900], [0x20000, 0x2ebe0], [0x30000, 0x31340]];
  const ranges = [[0x0, 0x323af], [0xe0000, 0xe01ef]];
  for (const [lo, hi] of ranges) {
    for (let base = lo; base <= hi; base += 2048) {
      let s = "";
      for (let cp = base; cp < Math.min(base + 2048, hi + 1); cp++) {
        if (cp >= 0xd800 && cp <= 0xdfff) continue;
        if (sampled.some(([a, b]) => cp >= a && cp < b) && cp % 13 !== 0) continue;
        const c = String.fromCodePoint(cp);
        s += "12" + c + "3 x" + c + "y" + c + c + c + c + "!\n '" + c + "\t" + c + " \n";
      }
      if (s) add("sweep-" + base.toString(16), s);
    }
  }
}

const out = [];
for (const [name, text] of cases) {
  const bytes = Buffer.from(text, "utf8");
  const ids = Array.from(enc.encode(text, "all"));
  out.push(name + "\t" + bytes.toString("base64") + "\t" + ids.join(","));
}
enc.free();
process.stdout.write(out.join("\n") + "\n");
