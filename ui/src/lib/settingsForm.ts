// The settings window's form rules: the Advanced number fields, the record a
// save sends, and keeping the key out of texts the page shows or logs.
import type { Settings } from './types';

// Where a person creates a key for the AI service.
export const API_KEY_PAGE = 'https://aistudio.google.com/app/apikey';

// A key text beginning with this stands for the stored key, unchanged.
export const MASK_PREFIX = '****';

export function isMasked(keyText: string): boolean {
  return keyText.startsWith(MASK_PREFIX);
}

export type AdvancedField = 'chunk_size' | 'chunk_overlap' | 'max_context_chunks' | 'video_segment_duration';

export const ADVANCED_DEFAULTS: Record<AdvancedField, number> = {
  chunk_size: 512,
  chunk_overlap: 50,
  max_context_chunks: 20,
  video_segment_duration: 300,
};

// What a field shows: its value, or the default for 0 or nothing.
export function advancedShown(value: number | null | undefined, field: AdvancedField): number {
  return value ? value : ADVANCED_DEFAULTS[field];
}

// What an edit stores: the decimal integer at the start of the text (a sign
// allowed, reading stops at the first non-digit, so "12.7" is 12 and "1e3" is
// 1); the default when there is none or it is 0. Negative numbers are kept.
export function advancedFromText(text: string, field: AdvancedField): number {
  const n = Number.parseInt(text, 10);
  return Number.isNaN(n) || n === 0 ? ADVANCED_DEFAULTS[field] : n;
}

// The record Save Changes sends: the loaded one with the Advanced edits and
// the key. A masked key text keeps the stored key; a blank one sends no key,
// so a save never stores an empty key nor builds a client with it.
export function buildNewSettings(
  loaded: Settings,
  edits: Partial<Pick<Settings, AdvancedField>>,
  keyText: string,
): Settings {
  const out: Settings = { ...loaded };
  for (const f of Object.keys(ADVANCED_DEFAULTS) as AdvancedField[]) {
    const v = edits[f];
    if (typeof v === 'number') out[f] = v;
  }
  if (isMasked(keyText)) out.gemini_api_key = loaded.gemini_api_key;
  else out.gemini_api_key = keyText.trim() === '' ? null : keyText;
  return out;
}

// A text with every occurrence of the key replaced by the mask, for error
// texts shown or logged next to a key the user typed. Keys shorter than
// eight characters are not searched for: they would match ordinary words.
export function withoutKey(text: string, key: string | null | undefined): string {
  const k = key?.trim() ?? '';
  if (k.length < 8 || isMasked(k)) return text;
  return text.split(k).join(MASK_PREFIX);
}
