import { describe, expect, it } from 'vitest';
import { settingsRecord } from '../test/settingsRecord';
import { advancedFromText, advancedShown, buildNewSettings, withoutKey } from './settingsForm';

describe('advanced number fields', () => {
  it.each([
    ['', 512],
    ['0', 512],
    ['-0', 512],
    ['abc', 512],
    ['12.7', 12],
    ['1e3', 1],
    ['1024', 1024],
    ['+64', 64],
    ['-5', -5],
    [' 42', 42],
  ])('chunk size typed as %j stores %d', (text, stored) => {
    expect(advancedFromText(text, 'chunk_size')).toBe(stored);
  });

  it('each field falls back to its own default', () => {
    expect(advancedFromText('', 'chunk_overlap')).toBe(50);
    expect(advancedFromText('', 'max_context_chunks')).toBe(20);
    expect(advancedFromText('', 'video_segment_duration')).toBe(300);
  });

  it('shows the default for 0 or nothing, any other value as it is', () => {
    expect(advancedShown(0, 'chunk_size')).toBe(512);
    expect(advancedShown(undefined, 'chunk_overlap')).toBe(50);
    expect(advancedShown(-3, 'max_context_chunks')).toBe(-3);
  });
});

describe('the record a save sends', () => {
  const loaded = settingsRecord({ gemini_api_key: '****abcd', watched_folders: ['/w'], chunk_size: 0 });

  it.each([
    ['the masked text', '****abcd', '****abcd'],
    ['any text beginning with the mask', '****zzzz', '****abcd'],
    ['a new key, spaces kept', ' AIza-new ', ' AIza-new '],
    ['an emptied field', '', null],
    ['a blank field', '   ', null],
  ])('key: %s', (_, keyText, sent) => {
    expect(buildNewSettings(loaded, {}, keyText).gemini_api_key).toBe(sent);
  });

  it('a masked text keeps no key when none was stored', () => {
    expect(buildNewSettings(settingsRecord(), {}, '****').gemini_api_key).toBeNull();
  });

  it('overlays the advanced edits and passes every other field through', () => {
    const out = buildNewSettings(loaded, { chunk_overlap: 80, video_segment_duration: -1 }, '****abcd');
    expect(out).toEqual({ ...loaded, chunk_overlap: 80, video_segment_duration: -1 });
    // A loaded 0 goes back as 0 when the field was not edited.
    expect(out.chunk_size).toBe(0);
  });
});

describe('withoutKey', () => {
  it('masks every occurrence of the key, and only a key long enough to search for', () => {
    expect(withoutKey('bad key AIzaSecret123 (AIzaSecret123)', 'AIzaSecret123')).toBe('bad key **** (****)');
    expect(withoutKey('a b c', 'a')).toBe('a b c');
    expect(withoutKey('API error 400', null)).toBe('API error 400');
    expect(withoutKey('with ****abcd', '****abcd')).toBe('with ****abcd');
  });
});
