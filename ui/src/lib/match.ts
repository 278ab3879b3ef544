// Finding a cited chunk on a drawn PDF page and marking the text-layer spans
// that hold it: its own run of words where the page holds one, else the
// spans that resemble it most. Kept apart from the PDF renderer so it runs
// anywhere.
import { pageMarkerPattern } from './chunkText';

export function normalize_match_text(text: string): string {
  return (
    text
      // Lower-case first: a compatibility character without a lower-case form
      // may still decompose into capitals, which are kept.
      .toLowerCase()
      .normalize('NFKD')
      .replace(/[\u0300-\u036f]/g, '')
      .replace(/[^A-Za-z0-9_\s]/g, ' ')
      .replace(/\s+/g, ' ')
      .trim()
  );
}

export function match_words(text: string): string[] {
  return normalize_match_text(text)
    .split(' ')
    .filter((w) => w.length > 0);
}

export function char_ngrams(text: string, n: number): Set<string> {
  const flat = normalize_match_text(text).replace(/\s/g, '');
  const out = new Set<string>();
  for (let i = 0; i + n <= flat.length; i++) out.add(flat.slice(i, i + n));
  return out;
}

export function jaccard_similarity(a: Set<string>, b: Set<string>): number {
  let common = 0;
  for (const x of a) if (b.has(x)) common++;
  const union = a.size + b.size - common;
  return union === 0 ? 0 : common / union;
}

export function strip_page_markers(text: string): string {
  return text.replace(pageMarkerPattern(), ' ').trim();
}

// The page (from 1) that holds most of the chunk: the largest share of the
// chunk's 4-grams found in the page's text, the first of equal pages; null
// when no page shares one. Chunks stored before chunks carried their page
// have neither a page number nor (from the text layer) page markers, so this
// is how their citations find their page.
export function best_matching_page(pageTexts: readonly string[], chunkText: string): number | null {
  const grams = char_ngrams(strip_page_markers(chunkText), 4);
  if (grams.size === 0) return null;
  let best: number | null = null;
  let bestShare = 0;
  pageTexts.forEach((text, i) => {
    const page = char_ngrams(text, 4);
    let found = 0;
    for (const g of grams) if (page.has(g)) found++;
    const share = found / grams.size;
    if (share > bestShare) {
      bestShare = share;
      best = i + 1;
    }
  });
  return best;
}

export const TEXT_LAYER_SELECTOR = '.react-pdf__Page__textContent';
export const STRONG_MARK = 'rgba(6, 182, 212, 0.35)';
export const WEAK_MARK = 'rgba(6, 182, 212, 0.25)';

const WINDOW = 15;
const MIN_WORDS = 3;
const KEY_WORD_LENGTH = 4;
const PAGE_SIMILARITY = 0.05;
const PAGE_COMMON_WORDS = 3;
const WINDOW_SCORE = 0.08;
const COMMON_WORD_BONUS = 0.02;
const WEAK_COMMON_WORDS = 5;

// A chunk is one stretch of its document's text, so on a page it touches it
// stands as a run of the page's words in the chunk's order: the page's words
// covered by triples of words the chunk also holds, bridging a few words
// that the page splits otherwise (a word hyphenated over two lines, a line
// cut into two spans).
const RUN_GRAM = 3;
const RUN_GAP = 3;
const MIN_RUN_WORDS = 6;

// The page's words in order, each with the index of the record that holds it.
function page_words(recordTexts: readonly string[]): { words: string[]; owner: number[] } {
  const words: string[] = [];
  const owner: number[] = [];
  recordTexts.forEach((text, r) => {
    for (const w of match_words(text)) {
      words.push(w);
      owner.push(r);
    }
  });
  return { words, owner };
}

const triple_at = (words: readonly string[], i: number) => words.slice(i, i + RUN_GRAM).join(' ');

// The first and last record (by index) of the longest such run on a page,
// or null when it has none of at least six words.
export function chunk_run_in_page(
  recordTexts: readonly string[],
  chunkWords: readonly string[],
): [number, number] | null {
  const triples = new Set<string>();
  for (let i = 0; i + RUN_GRAM <= chunkWords.length; i++) triples.add(triple_at(chunkWords, i));
  const { words, owner } = page_words(recordTexts);
  const covered = words.map(() => false);
  for (let j = 0; j + RUN_GRAM <= words.length; j++) {
    if (!triples.has(triple_at(words, j))) continue;
    for (let k = j; k < j + RUN_GRAM; k++) covered[k] = true;
  }
  let best: [number, number] | null = null;
  let bestCount = 0;
  let first = -1;
  let last = -1;
  let count = 0;
  for (let j = 0; j <= words.length; j++) {
    if (j < words.length && !covered[j]) continue;
    if (first >= 0 && (j === words.length || j - last - 1 > RUN_GAP)) {
      if (count > bestCount) {
        bestCount = count;
        best = [first, last];
      }
      first = -1;
    }
    if (j === words.length) break;
    if (first < 0) {
      first = j;
      count = 0;
    }
    last = j;
    count++;
  }
  if (best === null || bestCount < MIN_RUN_WORDS) return null;
  return [owner[best[0]], owner[best[1]]];
}

// The words (first and last index) from where the chunk begins on the page
// to the page's end, or null. The page may repeat the chunk's wording
// elsewhere, so the run is followed from the chunk's first words on, in the
// order of both: each next triple of the page stands a few words after the
// one before, on the page and in the chunk alike.
function chunk_head_at_page_end(page: readonly string[], chunk: readonly string[]): [number, number] | null {
  const at = new Map<string, number[]>();
  for (let c = 0; c + RUN_GRAM <= chunk.length; c++) {
    const t = triple_at(chunk, c);
    const list = at.get(t);
    if (list) list.push(c);
    else at.set(t, [c]);
  }
  const reach = RUN_GRAM + RUN_GAP;
  // The nearest triple after the one at page word p and chunk word c.
  const next = (p: number, c: number): [number, number] | null => {
    for (let d = 2; d <= 2 * reach; d++) {
      for (let dp = Math.max(1, d - reach); dp <= Math.min(reach, d - 1); dp++) {
        if (p + dp + RUN_GRAM > page.length) break;
        if (at.get(triple_at(page, p + dp))?.includes(c + d - dp)) return [p + dp, c + d - dp];
      }
    }
    return null;
  };
  for (let start = 0; start + RUN_GRAM <= page.length; start++) {
    // The chunk may begin with the tail of a word cut in two.
    let c = at.get(triple_at(page, start))?.find((x) => x <= RUN_GAP);
    if (c === undefined) continue;
    let p = start;
    let count = RUN_GRAM;
    for (let step = next(p, c); step; step = next(p, c)) {
      count += Math.min(step[0] - p, RUN_GRAM);
      [p, c] = step;
    }
    // The earliest start that reaches the page's end holds the most of it.
    if (p + RUN_GRAM + RUN_GAP >= page.length && count >= MIN_RUN_WORDS) return [start, p + RUN_GRAM - 1];
  }
  return null;
}

// A chunk cut at the foot of one page runs on at the top of the next. On
// the page before the chunk's own (`edge` 'foot') only the run that ends
// the page and begins the chunk is its part, on the page after (`edge`
// 'top') only the run that begins the page and ends the chunk: the first
// and last record of that run, or null.
function chunk_edge_in_page(
  recordTexts: readonly string[],
  chunkWords: readonly string[],
  edge: 'foot' | 'top',
): [number, number] | null {
  const { words, owner } = page_words(recordTexts);
  if (edge === 'foot') {
    const run = chunk_head_at_page_end(words, chunkWords);
    return run && [owner[run[0]], owner[run[1]]];
  }
  // Read backwards, the top of a page that ends the chunk is the foot of a
  // page that begins it.
  const run = chunk_head_at_page_end([...words].reverse(), [...chunkWords].reverse());
  const last = words.length - 1;
  return run && [owner[last - run[1]], owner[last - run[0]]];
}

export interface HighlightResult {
  // The new match status, or undefined when the run left it alone.
  status?: string;
  marked: HTMLElement[];
}

interface SpanRecord {
  el: HTMLElement;
  text: string;
}

function clearMark(el: HTMLElement) {
  el.style.removeProperty('background-color');
  el.style.removeProperty('border-radius');
  el.classList.remove('highlight');
}

function mark(el: HTMLElement, colour: string) {
  el.classList.add('highlight');
  el.style.borderRadius = '2px';
  el.style.backgroundColor = colour;
}

function hasWordIn(text: string, words: Set<string>): boolean {
  return match_words(text).some((w) => words.has(w));
}

// One highlighting run over the text layers inside `area`. Every run first
// clears the marks of earlier runs, so repeating it gives the same marks.
// `pageOffset` is the shown page's distance from the chunk's page: the
// chunk's page is searched for it, the page before and the page after only
// for its part that runs over the page break, and no page farther away.
export function highlight_chunk_in_page(
  area: HTMLElement | null,
  chunkText: string | undefined,
  scroll: boolean,
  pageOffset = 0,
): HighlightResult {
  const marked: HTMLElement[] = [];
  if (!chunkText || !area) return { marked };
  const layers = [...area.querySelectorAll<HTMLElement>(TEXT_LAYER_SELECTOR)];
  if (layers.length === 0) return { marked };

  const chunk = strip_page_markers(chunkText);
  const grams = char_ngrams(chunk, 4);
  const words = match_words(chunk);
  const keyWords = new Set(words.filter((w) => w.length > KEY_WORD_LENGTH));
  if (words.length < MIN_WORDS) return { status: 'Chunk too short', marked };

  let status: string | undefined;
  for (const layer of layers) {
    // Spans nested in the renderer's own wrapper spans are included.
    const spans = [...layer.querySelectorAll<HTMLElement>('span')];
    spans.forEach(clearMark);
    const records: SpanRecord[] = spans
      .map((el) => ({ el, text: el.textContent ?? '' }))
      .filter((r) => r.text.trim().length > 0);
    const n = records.length;
    if (n === 0) continue;

    const pageText = records.map((r) => r.text).join(' ');
    const similarity = jaccard_similarity(grams, char_ngrams(pageText, 4));
    const pageWords = new Set(match_words(pageText));
    const common = new Set([...keyWords].filter((w) => pageWords.has(w)));
    status = `Similarity: ${(similarity * 100).toFixed(1)}%, Common words: ${common.size}`;
    if (Math.abs(pageOffset) > 1) continue;
    // Where the chunk's own run of words stands on the page, that run is
    // what is marked, also on a page holding only a few lines of it.
    const texts = records.map((r) => r.text);
    const run =
      pageOffset === 0
        ? chunk_run_in_page(texts, words)
        : chunk_edge_in_page(texts, words, pageOffset < 0 ? 'foot' : 'top');
    if (run) {
      for (let i = run[0]; i <= run[1]; i++) {
        mark(records[i].el, STRONG_MARK);
        marked.push(records[i].el);
      }
      continue;
    }
    // A neighbouring page that only resembles the chunk holds none of it.
    if (pageOffset !== 0) continue;
    if (similarity < PAGE_SIMILARITY && common.size < PAGE_COMMON_WORDS) continue;

    let best = -1;
    let bestScore = 0;
    for (let i = 0; i + WINDOW <= n; i++) {
      const text = records
        .slice(i, i + WINDOW)
        .map((r) => r.text)
        .join(' ');
      const hits = match_words(text).filter((w) => common.has(w)).length;
      const score = jaccard_similarity(char_ngrams(text, 4), grams) + COMMON_WORD_BONUS * hits;
      if (score > bestScore) {
        bestScore = score;
        best = i;
      }
    }

    if (best >= 0 && bestScore > WINDOW_SCORE) {
      let first = best;
      let last = Math.min(best + WINDOW, n) - 1;
      while (first > 0 && hasWordIn(records[first - 1].text, keyWords)) first--;
      while (last < n - 1 && hasWordIn(records[last + 1].text, keyWords)) last++;
      for (let i = first; i <= last; i++) {
        mark(records[i].el, STRONG_MARK);
        marked.push(records[i].el);
      }
    } else if (common.size >= WEAK_COMMON_WORDS) {
      for (const r of records) {
        if (!hasWordIn(r.text, common)) continue;
        mark(r.el, WEAK_MARK);
        marked.push(r.el);
      }
    }
  }

  // Layers and records are walked in document order, so the first mark is
  // the first in the page.
  if (scroll && marked.length > 0) {
    const first = marked[0];
    requestAnimationFrame(() => first.scrollIntoView({ behavior: 'smooth', block: 'center', inline: 'nearest' }));
  }
  return { status, marked };
}
