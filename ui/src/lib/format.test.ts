import { describe, expect, it } from 'vitest';
import { conversationDisplayTitle, fileName, format_file_size, format_media_time } from './format';

describe('format_media_time', () => {
  it.each([
    [0, '0:00'],
    [5, '0:05'],
    [59.9, '0:59'],
    [60, '1:00'],
    [125, '2:05'],
    [3725, '62:05'],
    [-3, '0:00'],
    [Number.NaN, '0:00'],
  ])('%s s -> %s', (s, text) => {
    expect(format_media_time(s)).toBe(text);
  });
});

describe('format_file_size', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024 - 1, '1024.0 KB'],
    [1024 * 1024, '1.0 MB'],
    [5 * 1024 ** 3, '5.0 GB'],
  ])('%s bytes -> %s', (b, text) => {
    expect(format_file_size(b)).toBe(text);
  });
});

describe('conversationDisplayTitle', () => {
  it.each([
    [null, 'New chat'],
    ['', 'New chat'],
    ['a'.repeat(30), 'a'.repeat(30)],
    ['a'.repeat(31), `${'a'.repeat(30)}...`],
    ['é'.repeat(29) + '😀😀', `${'é'.repeat(29)}😀...`],
  ])('%j -> %j', (title, shown) => {
    expect(conversationDisplayTitle(title)).toBe(shown);
  });
});

describe('fileName', () => {
  it.each([
    ['/home/u/notes.md', 'notes.md'],
    ['C:\\Docs\\report.pdf', 'report.pdf'],
    ['plain.txt', 'plain.txt'],
  ])('%s -> %s', (path, name) => {
    expect(fileName(path)).toBe(name);
  });
});
