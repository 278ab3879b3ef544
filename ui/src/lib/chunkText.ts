// How chunk text is shown: the page markers the PDF extraction writes between
// pages, page sections, display clean-up and one-line previews.

// "--- Page 12 ---", in any case and spacing. A fresh copy per use: the
// global flag makes a shared RegExp stateful.
export function pageMarkerPattern(): RegExp {
  return /---\s*page\s*(\d+)\s*---/gi;
}

export interface PageSection {
  pageNumber: number | null;
  content: string;
}

export function clean_chunk_text(text: string): string {
  return (
    text
      .replace(/[|\\/]{2,}/g, ' ')
      .replace(/\.{3,}/g, '...')
      // Spaced-out capitals ("T A B L E"): every other letter of a run goes,
      // as the matches do not overlap.
      .replace(/\s[A-Z]\s(?=[A-Z]\s)/g, ' ')
      .replace(/\s{2,}/g, ' ')
      .trim()
  );
}

export function split_page_sections(text: string): PageSection[] {
  const markers = [...text.matchAll(pageMarkerPattern())];
  const sections: PageSection[] = [];
  const push = (pageNumber: number | null, raw: string) => {
    const content = clean_chunk_text(raw);
    if (content) sections.push({ pageNumber, content });
  };
  if (markers.length === 0) {
    push(null, text);
    return sections;
  }
  push(null, text.slice(0, markers[0].index));
  markers.forEach((m, i) => {
    const start = m.index! + m[0].length;
    const end = i + 1 < markers.length ? markers[i + 1].index! : text.length;
    push(parseInt(m[1], 10), text.slice(start, end));
  });
  return sections;
}

export function chunk_preview(text: string): string {
  const flat = text.replace(pageMarkerPattern(), ' ').replace(/\s+/g, ' ').trim();
  const sentence = /^[^.!?]+[.!?]/.exec(flat);
  if (sentence && sentence[0].length > 30) return sentence[0];
  return flat.length > 120 ? `${flat.slice(0, 120)}...` : flat;
}
