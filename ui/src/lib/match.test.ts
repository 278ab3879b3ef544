// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  STRONG_MARK,
  WEAK_MARK,
  best_matching_page,
  char_ngrams,
  highlight_chunk_in_page,
  jaccard_similarity,
  match_words,
  normalize_match_text,
  strip_page_markers,
} from './match';
import { AFTER, BEFORE, CITED } from '../test/citedText';
import {
  READ_CHUNK,
  READ_CHUNK_TAIL,
  READ_PAGE,
  TYPED_CHUNK,
  TYPED_CHUNK_HEAD,
  TYPED_CHUNK_ON_TYPED_PAGE,
  TYPED_PAGE,
} from '../test/repeatedPages';

describe('normalize_match_text and match_words', () => {
  it.each([
    ['accents and punctuation', 'Café—résumé!', 'cafe resume'],
    ['ligatures decompose', 'ﬁeld ﬂow ﬀ ﬃ ﬄ', 'field flow ff ffi ffl'],
    ['hyphenation splits the word', 'measure-\nments', 'measure ments'],
    ['whitespace of every kind collapses', '  a\t\nb\u00a0 c  ', 'a b c'],
    ['letters that do not decompose become spaces', 'Straße Ωmega Привет 漢字 x', 'stra e mega x'],
    ['underscores and digits stay', 'snake_case 42', 'snake_case 42'],
    ['a compatibility capital decomposes after lower-casing', 'ℂ', 'C'],
  ])('%s', (_name, text, expected) => {
    expect(normalize_match_text(text)).toBe(expected);
  });

  it('keeps repeated words, in order', () => {
    expect(match_words('The data, the DATA; data.')).toEqual(['the', 'data', 'the', 'data', 'data']);
    expect(match_words(' \n ')).toEqual([]);
  });
});

describe('char_ngrams, jaccard_similarity, strip_page_markers', () => {
  it('takes 4-grams of the normalised text without whitespace', () => {
    expect([...char_ngrams('Data-set', 4)].sort()).toEqual(['aset', 'atas', 'data', 'tase']);
    expect(char_ngrams('ab c', 4).size).toBe(0);
    expect(char_ngrams('ab cd', 4)).toEqual(new Set(['abcd']));
  });

  it('measures overlap, 0 for two empty sets', () => {
    expect(jaccard_similarity(new Set(['a', 'b']), new Set(['b', 'c']))).toBeCloseTo(1 / 3);
    expect(jaccard_similarity(new Set(), new Set())).toBe(0);
  });

  it('replaces every page marker by a space and trims', () => {
    expect(strip_page_markers('--- Page 1 ---\n\nalpha --- page 22 --- beta')).toBe('alpha   beta');
  });
});

const CHUNK = `--- Page 3 ---\n\n${CITED.slice(0, 9).join('\n')}\n${CITED.slice(9).join(' ')}`;

type Line = string | string[];

// A page area holding one text layer; a nested list is a wrapper span of the
// renderer with one inner span per line.
function pageArea(lines: Line[]): { area: HTMLElement; spans: HTMLElement[] } {
  const area = document.createElement('div');
  const layer = document.createElement('div');
  layer.className = 'react-pdf__Page__textContent textLayer';
  const spans: HTMLElement[] = [];
  const span = (text: string) => {
    const s = document.createElement('span');
    s.textContent = text;
    spans.push(s);
    return s;
  };
  for (const line of lines) {
    if (typeof line === 'string') {
      layer.append(span(line), document.createElement('br'));
    } else {
      const wrapper = document.createElement('span');
      wrapper.className = 'markedContent';
      for (const l of line) wrapper.append(span(l));
      layer.append(wrapper);
    }
  }
  area.append(layer);
  document.body.append(area);
  return { area, spans };
}

function marks(spans: HTMLElement[]) {
  return spans.map((s) =>
    s.style.backgroundColor === STRONG_MARK ? 'strong' : s.style.backgroundColor === WEAK_MARK ? 'weak' : '',
  );
}

function expected(before: number, cited: number, after: number, kind = 'strong') {
  return [...Array(before).fill(''), ...Array(cited).fill(kind), ...Array(after).fill('')];
}

const ligatures = (s: string) => s.replace(/fi/g, 'ﬁ').replace(/fl/g, 'ﬂ');
const hyphenated = [...CITED];
hyphenated.splice(2, 2, 'according to repeated satellite measure-', 'ments collected by the survey team every summer.');

describe('highlight_chunk_in_page', () => {
  let scrolled: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    scrolled = vi.fn();
    Element.prototype.scrollIntoView = scrolled as unknown as Element['scrollIntoView'];
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((cb) => {
      cb(0);
      return 1;
    });
  });
  afterEach(() => {
    document.body.innerHTML = '';
    vi.restoreAllMocks();
  });

  it.each([
    ['the cited lines, split over lines', CITED],
    ['ligatures on the page', CITED.map(ligatures)],
    ['a word hyphenated over two lines', hyphenated],
  ])('marks exactly %s, widened past the window', (_name, cited) => {
    const { area, spans } = pageArea([...BEFORE, ...cited, ...AFTER]);
    const r = highlight_chunk_in_page(area, CHUNK, true);
    expect(marks(spans)).toEqual(expected(BEFORE.length, cited.length, AFTER.length));
    expect(spans[BEFORE.length].classList.contains('highlight')).toBe(true);
    expect(spans[BEFORE.length].style.borderRadius).toBe('2px');
    expect(r.status).toMatch(/^Similarity: \d+\.\d%, Common words: \d+$/);
    expect(scrolled).toHaveBeenCalledTimes(1);
    expect(scrolled.mock.contexts[0]).toBe(spans[BEFORE.length]);
    expect(scrolled).toHaveBeenCalledWith({ behavior: 'smooth', block: 'center', inline: 'nearest' });
  });

  // A chunk that runs from the foot of one page on to the next: each page
  // shows its own part of the passage marked, and nothing else.
  it.each([
    [
      'the head of the passage at the foot of the page before',
      [...BEFORE, ...CITED.slice(0, 3)],
      -1,
      BEFORE.length,
      3,
      0,
    ],
    ['its tail at the top of the page after', [...CITED.slice(4), ...AFTER], 1, 0, CITED.length - 4, AFTER.length],
    ['its last two lines above a page of other text', [...CITED.slice(16), ...BEFORE, ...AFTER], 1, 0, 2, 20],
  ])('marks %s', (_name, lines, offset, before, cited, after) => {
    const { area, spans } = pageArea(lines);
    highlight_chunk_in_page(area, CHUNK, true, offset);
    expect(marks(spans)).toEqual(expected(before, cited, after));
    expect(scrolled.mock.contexts[0]).toBe(spans[before]);
  });

  // Pages of a manual whose sibling calls share a description: a chunk's
  // wording also stands elsewhere on the page beside its own.
  it.each([
    [
      'on the page before: only the head that ends it',
      READ_PAGE,
      TYPED_CHUNK,
      -1,
      expected(READ_PAGE.length - TYPED_CHUNK_HEAD, TYPED_CHUNK_HEAD, 0),
    ],
    [
      'on the page after: only the tail that begins it',
      TYPED_PAGE,
      READ_CHUNK,
      1,
      expected(0, READ_CHUNK_TAIL, TYPED_PAGE.length - READ_CHUNK_TAIL),
    ],
    [
      "on the chunk's page: its own lines",
      TYPED_PAGE,
      TYPED_CHUNK,
      0,
      expected(0, TYPED_CHUNK_ON_TYPED_PAGE, TYPED_PAGE.length - TYPED_CHUNK_ON_TYPED_PAGE),
    ],
    ['on a page two before: nothing', READ_PAGE, TYPED_CHUNK, -2, expected(0, 0, READ_PAGE.length)],
    ['on a page two after: nothing', TYPED_PAGE, READ_CHUNK, 2, expected(0, 0, TYPED_PAGE.length)],
    [
      'on the page after, which it does not reach: nothing',
      READ_PAGE,
      TYPED_CHUNK,
      1,
      expected(0, 0, READ_PAGE.length),
    ],
  ])('marks a chunk whose wording the page repeats %s', (_name, lines, chunk, offset, want) => {
    const { area, spans } = pageArea(lines);
    const r = highlight_chunk_in_page(area, chunk, false, offset);
    expect(marks(spans)).toEqual(want);
    expect(r.status).toMatch(/^Similarity: \d+\.\d%, Common words: \d+$/);
  });

  it('marks the lines inside the renderer wrapper spans', () => {
    const { area, spans } = pageArea([...BEFORE, CITED, ...AFTER]);
    highlight_chunk_in_page(area, CHUNK, false);
    expect(marks(spans)).toEqual(expected(BEFORE.length, CITED.length, AFTER.length));
    expect(scrolled).not.toHaveBeenCalled();
  });

  it('ignores page markers in the chunk', () => {
    const withMarkers = pageArea([...BEFORE, ...CITED, ...AFTER]);
    const without = pageArea([...BEFORE, ...CITED, ...AFTER]);
    const a = highlight_chunk_in_page(withMarkers.area, CHUNK, false);
    const b = highlight_chunk_in_page(without.area, strip_page_markers(CHUNK), false);
    expect(a.status).toBe(b.status);
    expect(marks(withMarkers.spans)).toEqual(marks(without.spans));
  });

  it('clears earlier marks, also on a page that gets none', () => {
    const { area, spans } = pageArea([...BEFORE, ...AFTER]);
    spans[0].classList.add('highlight');
    spans[0].style.backgroundColor = STRONG_MARK;
    spans[0].style.borderRadius = '2px';
    const r = highlight_chunk_in_page(area, CHUNK, true);
    expect(marks(spans).every((m) => m === '')).toBe(true);
    expect(spans[0].classList.contains('highlight')).toBe(false);
    expect(spans[0].style.borderRadius).toBe('');
    expect(r.status).toMatch(/^Similarity: [0-4]\.\d%, Common words: 0$/);
    expect(scrolled).not.toHaveBeenCalled();
  });

  it('on a page of fewer than 15 lines marks only lines with common words, weakly, from five of them', () => {
    const short = pageArea([
      'Glacier survey summary',
      'satellite measurements',
      'meltwater and runoff',
      'unrelated heading',
      'monitoring plans',
      'recipes',
      'bread',
      'glaciers',
    ]);
    highlight_chunk_in_page(short.area, CHUNK, false);
    expect(marks(short.spans)).toEqual(['weak', 'weak', 'weak', '', 'weak', '', '', 'weak']);

    const four = pageArea(['Glacier notes', 'satellite', 'runoff', 'monitoring', 'bread', 'cakes']);
    const r = highlight_chunk_in_page(four.area, CHUNK, false);
    expect(marks(four.spans).every((m) => m === '')).toBe(true);
    expect(r.status).toMatch(/Common words: 4$/);
  });

  it.each([
    ['fewer than three words', 'Glacier retreat'],
    ['only letters outside ASCII', 'Ледник отступает быстро каждый год'],
    ['page markers alone', '--- Page 1 ---\n--- Page 2 ---'],
  ])('reports a chunk of %s as too short and touches nothing', (_name, chunk) => {
    const { area, spans } = pageArea([...BEFORE, ...CITED]);
    spans[0].style.backgroundColor = WEAK_MARK;
    expect(highlight_chunk_in_page(area, chunk, true)).toEqual({ status: 'Chunk too short', marked: [] });
    expect(spans[0].style.backgroundColor).toBe(WEAK_MARK);
  });

  it('does nothing without text, page area or text layer', () => {
    const { area } = pageArea(CITED);
    expect(highlight_chunk_in_page(area, '', true)).toEqual({ marked: [] });
    expect(highlight_chunk_in_page(null, CHUNK, true)).toEqual({ marked: [] });
    expect(highlight_chunk_in_page(document.createElement('div'), CHUNK, true)).toEqual({ marked: [] });
  });
});

// Lines of letters the chunks below never use: they share no 4-gram and no
// word with them, and only dilute the similarity of a page or a window.
function noise(lines: number, length: number): string[] {
  const letters = 'bcdfhjlnqrtuvwxyz';
  let seed = 7;
  return Array.from({ length: lines }, () =>
    Array.from({ length }, () => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return letters[seed % letters.length];
    }).join(''),
  );
}

function similarityOf(status: string | undefined): number {
  return Number(/^Similarity: (\d+\.\d)%/.exec(status ?? '')?.[1]);
}

describe('highlight_chunk_in_page thresholds', () => {
  afterEach(() => {
    document.body.innerHTML = '';
  });

  // 'abcd efgh ijkl' has nine 4-grams and no key word. Fifteen lines form one
  // window, the whole page: 'abcde' and eleven other letters share 2 of 25
  // grams (a score of exactly 0.08), 'abcdef' and ten others 3 of 24.
  const digits = '0123456789'.split('');
  it.each([
    ['exactly 0.08 is not enough', ['abcde', ...digits, 'uv', 'wx', 'y', 'z'], 'Similarity: 8.0%, Common words: 0', 0],
    [
      'above 0.08 marks the window',
      ['abcdef', ...digits, 'u', 'v', 'wx', 'y'],
      'Similarity: 12.5%, Common words: 0',
      15,
    ],
  ])('a best window scoring %s', (_name, lines, status, strong) => {
    const { area, spans } = pageArea(lines);
    const r = highlight_chunk_in_page(area, 'abcd efgh ijkl', false);
    expect(r.status).toBe(status);
    expect(marks(spans)).toEqual(expected(0, strong, lines.length - strong));
  });

  // Key words kappa, sigma and omega open a page of noise whose similarity to
  // the chunk stays under 5%. In the first window their own grams weigh
  // little beside the noise (about 0.01), so its score rests on the 0.02 that
  // every occurrence of a common word adds.
  it.each([
    ['three common words, one repeated: searched and marked', ['kappa', 'sigma', 'omega', 'kappa'], 3, 15],
    ['two common words, repeated as often: not searched', ['kappa', 'sigma', 'kappa', 'sigma'], 2, 0],
    ['three common words once each: 0.06 is too little', ['kappa', 'sigma', 'omega'], 3, 0],
    ['the same with omega twice: the repetition counts', ['kappa', 'sigma', 'omega', 'omega'], 3, 15],
  ])('%s', (_name, words, common, strong) => {
    const lines = [...words, ...noise(40, 100)];
    const { area, spans } = pageArea(lines);
    const r = highlight_chunk_in_page(area, 'kappa sigma omega', false);
    expect(similarityOf(r.status)).toBeLessThan(5);
    expect(r.status).toMatch(new RegExp(`Common words: ${common}$`));
    expect(marks(spans)).toEqual(expected(0, strong, lines.length - strong));
  });

  it('widens the marks to both ends of a page that is all key words', () => {
    const { area, spans } = pageArea(CITED);
    highlight_chunk_in_page(area, CHUNK, false);
    expect(marks(spans)).toEqual(expected(0, CITED.length, 0));
  });
});

describe('best_matching_page', () => {
  const page = (lines: string[]) => lines.join('\n');
  const cited = page(CITED);
  // The chunk's first third ends one page, the rest opens the next.
  const split = [page([...BEFORE, ...CITED.slice(0, 6)]), page([...CITED.slice(6), ...AFTER])];
  it.each([
    ['the page that holds it', [page(BEFORE), page([...BEFORE, ...CITED]), page(AFTER)], cited, 2],
    ['the page that holds most of a chunk split over two', split, cited, 2],
    ['the same with most of it on the first', split, page(CITED.slice(0, 8)), 1],
    ['the first of equal pages', [page(BEFORE), cited, cited], cited, 2],
    ['page markers inside the chunk take no part', [page(AFTER), cited], `--- Page 9 ---\n${cited}`, 2],
    ['none when no page shares a 4-gram', [page(['zzzz qqqq'])], cited, null],
    ['none for a chunk too short for a 4-gram', [cited], 'a b', null],
    ['none without pages', [], cited, null],
  ])('%s', (_name, pages, chunk, expected) => {
    expect(best_matching_page(pages, chunk)).toBe(expected);
  });
});
