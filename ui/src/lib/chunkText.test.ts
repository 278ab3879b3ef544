import { describe, expect, it } from 'vitest';
import { chunk_preview, clean_chunk_text, split_page_sections } from './chunkText';

describe('split_page_sections', () => {
  it.each([
    ['no marker: one header-less section', 'Plain  text\nhere', [{ pageNumber: null, content: 'Plain text\nhere' }]],
    [
      'text before the first marker comes first, without a page',
      'lead in\n\n--- Page 3 ---\n\nthird page',
      [
        { pageNumber: null, content: 'lead in' },
        { pageNumber: 3, content: 'third page' },
      ],
    ],
    [
      'two markers in a row give no empty section',
      '--- Page 1 ---\n\n--- Page 2 ---\n\nsecond',
      [{ pageNumber: 2, content: 'second' }],
    ],
    [
      'markers in any case and spacing',
      '---page7---a ---   PAGE   12   --- b',
      [
        { pageNumber: 7, content: 'a' },
        { pageNumber: 12, content: 'b' },
      ],
    ],
    ['a marker followed by blank text gives nothing', 'x --- Page 4 ---   \n ', [{ pageNumber: null, content: 'x' }]],
    ['blank text gives no section', '  \n\t ', []],
    ['a marker without digits is text', '--- Page one ---', [{ pageNumber: null, content: '--- Page one ---' }]],
  ])('%s', (_name, text, expected) => {
    expect(split_page_sections(text)).toEqual(expected);
  });
});

describe('clean_chunk_text', () => {
  it.each([
    ['runs of bars and slashes become a space', 'a||b\\\\/c/d', 'a b c/d'],
    ['long runs of dots become three', 'Contents.......... 4 and ...', 'Contents... 4 and ...'],
    ['spaced-out capitals lose every other letter', 'X A B C D y', 'X B D y'],
    ['a single line break stays, longer whitespace collapses', 'one\ntwo\n\nthree   four', 'one\ntwo three four'],
    ['ends are trimmed', '  \n padded \n ', 'padded'],
  ])('%s', (_name, text, expected) => {
    expect(clean_chunk_text(text)).toBe(expected);
  });
});

describe('chunk_preview', () => {
  const long = 'word '.repeat(40).trim();
  it.each([
    ['a first sentence over 30 characters is the whole preview', `${'a'.repeat(150)}. More.`, `${'a'.repeat(150)}.`],
    ['a sentence of exactly 31 characters is taken', `${'b'.repeat(30)}! tail`, `${'b'.repeat(30)}!`],
    [
      'a sentence of 30 characters falls back to 120 characters',
      `${'c'.repeat(29)}? ${long}`,
      `${`${'c'.repeat(29)}? ${long}`.slice(0, 120)}...`,
    ],
    ['no dots added when the text fits', 'Short. Text', 'Short. Text'],
    ['page markers and whitespace go', '--- Page 2 ---\n\n  Hello\n world', 'Hello world'],
  ])('%s', (_name, text, expected) => {
    expect(chunk_preview(text)).toBe(expected);
  });
});
