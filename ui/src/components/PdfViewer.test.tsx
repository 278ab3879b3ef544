// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { installMockBridge, type MockBridge } from '../test/mockBridge';
import { fakePdfs, textLayerBuilds } from '../test/fakeReactPdf';
import { AFTER, BEFORE, CITED } from '../test/citedText';
import { READ_PAGE, TYPED_CHUNK, TYPED_CHUNK_HEAD, TYPED_CHUNK_ON_TYPED_PAGE, TYPED_PAGE } from '../test/repeatedPages';
import { PdfViewer } from './PdfViewer';

const PATH = '/home/u/Reports 100% é/#1 summary?.pdf';
const URL_OF = (p: string) => `asset://localhost/${encodeURIComponent(p)}`;

// Page 2 holds the cited paragraph among other lines; pages 1 and 3 do not.
const OTHER = BEFORE.slice(1, 4);
const CHUNK = `--- Page 2 ---\n\n${CITED.join('\n')}`;

let bridge: MockBridge;
let scrolled: ReturnType<typeof vi.fn>;

beforeEach(() => {
  bridge = installMockBridge();
  fakePdfs.clear();
  textLayerBuilds.length = 0;
  fakePdfs.set(URL_OF(PATH), {
    pages: [OTHER, [...OTHER, ...CITED, ...OTHER], OTHER],
    links: { 1: ['https://example.org/paper', '#page=3'] },
  });
  scrolled = vi.fn();
  Element.prototype.scrollIntoView = scrolled as unknown as Element['scrollIntoView'];
});

afterEach(() => {
  cleanup();
  bridge.restore();
  vi.restoreAllMocks();
});

function markedLines(): string[] {
  return [...document.querySelectorAll<HTMLElement>('.react-pdf__Page__textContent span.highlight')].map(
    (s) => s.textContent ?? '',
  );
}

const pageShown = () => document.querySelector('.react-pdf__Page')?.getAttribute('data-page-number');
const pageField = () => screen.getByRole('spinbutton', { name: 'Page' }) as HTMLInputElement;

// What the viewer shows after each change of the page.
interface Shown {
  file: string | null;
  page: string | null;
  loading: boolean;
  status: string | null;
  marked: number;
}

function recordShown(): { seen: Shown[]; stop: () => void } {
  const seen: Shown[] = [];
  const observer = new MutationObserver(() =>
    seen.push({
      file: document.querySelector('.react-pdf__Document')?.getAttribute('data-file') ?? null,
      page: pageShown() ?? null,
      loading: screen.queryByText('Loading PDF...') !== null,
      status: document.body.textContent?.match(/Similarity: \d+\.\d%, Common words: \d+/)?.[0] ?? null,
      marked: markedLines().length,
    }),
  );
  observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  return { seen, stop: () => observer.disconnect() };
}

// A second document, longer, whose page 4 holds the cited paragraph.
const OTHER_PATH = '/home/u/manual.pdf';
const OTHER_PAGES = [AFTER, BEFORE, AFTER, [...AFTER.slice(0, 3), ...CITED], BEFORE];

// Until `page` of `file` is shown, only the loading view: no page, no marks
// and no status; after it, no other page.
function expectOnlyLoadingThen(seen: Shown[], file: string, page: string) {
  const first = seen.findIndex((s) => s.page !== null);
  expect(first).toBeGreaterThan(0);
  for (const s of seen.slice(0, first)) expect(s).toMatchObject({ page: null, loading: true, status: null, marked: 0 });
  for (const s of seen.slice(first)) expect(s).toMatchObject({ file, page });
}

describe('PdfViewer', () => {
  it('opens the cited page from its file address and marks the cited lines', async () => {
    render(<PdfViewer filePath={PATH} pageNumber={2} highlightText={CHUNK} />);
    expect(screen.getByText('Loading PDF...')).toBeTruthy();
    expect(screen.getByText('/ ...')).toBeTruthy();
    await waitFor(() => expect(markedLines()).toEqual(CITED));
    expect(document.querySelector('.react-pdf__Document')?.getAttribute('data-file')).toBe(URL_OF(PATH));
    expect(pageShown()).toBe('2');
    expect(pageField().value).toBe('2');
    expect(screen.getByText('/ 3')).toBeTruthy();
    expect(screen.queryByText('Loading PDF...')).toBeNull();
    await waitFor(() => expect(screen.getByText(/^Similarity: \d+\.\d%, Common words: \d+$/)).toBeTruthy());
    await waitFor(() => expect(scrolled).toHaveBeenCalled());
    expect(scrolled.mock.contexts[0]).toHaveProperty('textContent', CITED[0]);
  });

  it('opens the page that holds a chunk without a page number', async () => {
    render(<PdfViewer filePath={PATH} highlightText={CITED.join('\n')} />);
    await waitFor(() => expect(pageShown()).toBe('2'));
    await waitFor(() => expect(markedLines()).toEqual(CITED));
    expect(pageField().value).toBe('2');
  });

  it("opens another document's citation without showing anything of the one before", async () => {
    fakePdfs.set(URL_OF(OTHER_PATH), { pages: OTHER_PAGES });
    const view = render(<PdfViewer filePath={PATH} pageNumber={2} highlightText={CHUNK} />);
    await waitFor(() => expect(markedLines()).toEqual(CITED));
    await waitFor(() => expect(screen.getByText(/^Similarity: /)).toBeTruthy());

    // A chunk without a page number: its page is searched for.
    const toOther = recordShown();
    view.rerender(<PdfViewer filePath={OTHER_PATH} highlightText={CITED.join('\n')} />);
    await waitFor(() => expect(pageShown()).toBe('4'));
    await waitFor(() => expect(markedLines()).toEqual(CITED));
    await waitFor(() => expect(screen.getByText(/^Similarity: /)).toBeTruthy());
    toOther.stop();
    expectOnlyLoadingThen(toOther.seen, URL_OF(OTHER_PATH), '4');
    expect(screen.getByText('/ 5')).toBeTruthy();

    // And back, to a chunk with its page.
    const back = recordShown();
    view.rerender(<PdfViewer filePath={PATH} pageNumber={2} highlightText={CHUNK} />);
    await waitFor(() => expect(markedLines()).toEqual(CITED));
    await waitFor(() => expect(screen.getByText(/^Similarity: /)).toBeTruthy());
    back.stop();
    expectOnlyLoadingThen(back.seen, URL_OF(PATH), '2');
  });

  it('shows that it loads while it searches for the page of another chunk of the same document', async () => {
    fakePdfs.set(URL_OF(PATH), { pages: [OTHER, [...OTHER, ...CITED], AFTER] });
    const view = render(<PdfViewer filePath={PATH} pageNumber={2} highlightText={CHUNK} />);
    await waitFor(() => expect(markedLines()).toEqual(CITED));
    const rec = recordShown();
    view.rerender(<PdfViewer filePath={PATH} highlightText={AFTER.join('\n')} />);
    await waitFor(() => expect(pageShown()).toBe('3'));
    await waitFor(() => expect(markedLines()).toEqual(AFTER));
    rec.stop();
    expectOnlyLoadingThen(rec.seen, URL_OF(PATH), '3');
    // The person's own page changes stay theirs.
    fireEvent.click(screen.getByTitle('Previous page'));
    expect(pageShown()).toBe('2');
  });

  // Sibling calls of a manual share a description: pages 1 and 3 repeat the
  // wording of the chunk of page 2, whose head ends page 1.
  it.each([
    ['its page number', 2],
    ['the page found for it', undefined],
  ])('marks on the pages beside the chunk only its own part, its page known by %s', async (_name, pageNumber) => {
    fakePdfs.set(URL_OF(PATH), { pages: [READ_PAGE, TYPED_PAGE, READ_PAGE, TYPED_PAGE] });
    render(<PdfViewer filePath={PATH} pageNumber={pageNumber} highlightText={TYPED_CHUNK} />);
    await waitFor(() => expect(pageShown()).toBe('2'));
    await waitFor(() => expect(markedLines()).toEqual(TYPED_PAGE.slice(0, TYPED_CHUNK_ON_TYPED_PAGE)));
    fireEvent.click(screen.getByTitle('Previous page'));
    await waitFor(() => expect(markedLines()).toEqual(READ_PAGE.slice(-TYPED_CHUNK_HEAD)));
    for (const page of [3, 4]) {
      fireEvent.change(pageField(), { target: { value: String(page) } });
      await waitFor(() => expect(textLayerBuilds[textLayerBuilds.length - 1]).toBe(page));
      await waitFor(() => expect(screen.getByText('Source:').querySelector('.animate-spin')).toBeNull());
      expect(markedLines()).toEqual([]);
      expect(screen.getByText(/^Similarity: \d+\.\d%, Common words: \d+$/)).toBeTruthy();
    }
  });

  it('opens the cited page of a scanned document and marks nothing', async () => {
    const scan = '/home/u/scan.pdf';
    fakePdfs.set(URL_OF(scan), { pages: [[], [], []] });
    render(<PdfViewer filePath={scan} pageNumber={2} highlightText={CITED.join('\n')} />);
    await waitFor(() => expect(pageShown()).toBe('2'));
    await waitFor(() => expect(textLayerBuilds).toEqual([2]));
    await waitFor(() => expect(screen.getByText('Source:').querySelector('.animate-spin')).toBeNull());
    expect(document.querySelectorAll('.highlight, [style*="background-color"]')).toHaveLength(0);
    expect(pageField().value).toBe('2');
  });

  it('marks the new text layer again after zooming', async () => {
    render(<PdfViewer filePath={PATH} pageNumber={2} highlightText={CHUNK} />);
    await waitFor(() => expect(markedLines()).toEqual(CITED));
    // The first wait is over (no mark pending from it), so only the zoom can mark.
    await waitFor(() => expect(screen.getByText('Source:').querySelector('.animate-spin')).toBeNull());
    const before = document.querySelector('span.highlight');
    fireEvent.click(screen.getByTitle('Zoom in'));
    expect(screen.getByText('120%')).toBeTruthy();
    await waitFor(() => expect(textLayerBuilds).toHaveLength(2));
    await waitFor(() => expect(markedLines()).toEqual(CITED));
    expect(document.querySelector('span.highlight')).not.toBe(before);
  });

  it('steps the zoom by 20 points between 50% and 250%', async () => {
    render(<PdfViewer filePath={PATH} />);
    const zoomIn = screen.getByTitle('Zoom in') as HTMLButtonElement;
    const zoomOut = screen.getByTitle('Zoom out') as HTMLButtonElement;
    const label = () => screen.getByText(/^\d+%$/).textContent;
    const up: string[] = [];
    while (!zoomIn.disabled) {
      fireEvent.click(zoomIn);
      up.push(label()!);
    }
    expect(up).toEqual(['120%', '140%', '160%', '180%', '200%', '220%', '240%', '250%']);
    fireEvent.click(zoomIn);
    expect(label()).toBe('250%');
    const down: string[] = [];
    while (!zoomOut.disabled) {
      fireEvent.click(zoomOut);
      down.push(label()!);
    }
    expect(down.slice(-4)).toEqual(['110%', '90%', '70%', '50%']);
    fireEvent.click(zoomOut);
    expect(label()).toBe('50%');
  });

  it('navigates by buttons and by the page field, ignoring pages that do not exist', async () => {
    render(<PdfViewer filePath={PATH} />);
    const prev = screen.getByTitle('Previous page') as HTMLButtonElement;
    const next = screen.getByTitle('Next page') as HTMLButtonElement;
    expect(next.disabled).toBe(true);
    await waitFor(() => expect(pageShown()).toBe('1'));
    expect(prev.disabled).toBe(true);
    fireEvent.click(next);
    expect(pageShown()).toBe('2');
    fireEvent.change(pageField(), { target: { value: '3' } });
    expect(pageShown()).toBe('3');
    expect(next.disabled).toBe(true);
    for (const bad of ['9', '0', '', '-1']) {
      fireEvent.change(pageField(), { target: { value: bad } });
      expect(pageShown()).toBe('3');
      expect(pageField().value).toBe('3');
    }
    fireEvent.click(prev);
    expect(pageShown()).toBe('2');
  });

  it('stays on its page when the cited page lies beyond the page count', async () => {
    render(<PdfViewer filePath={PATH} pageNumber={7} />);
    await waitFor(() => expect(screen.getByText('/ 3')).toBeTruthy());
    expect(pageShown()).toBe('1');
  });

  it('reports a chunk too short to match and always ends the footer in dots', async () => {
    render(<PdfViewer filePath={PATH} pageNumber={2} highlightText="--- Page 2 --- Glacier retreat" />);
    await waitFor(() => expect(screen.getByText('Chunk too short')).toBeTruthy());
    expect(screen.getByText('Glacier retreat...')).toBeTruthy();
    expect(markedLines()).toEqual([]);
  });

  it('has no source footer without a text to mark', async () => {
    render(<PdfViewer filePath={PATH} />);
    await waitFor(() => expect(pageShown()).toBe('1'));
    expect(screen.queryByText('Source:')).toBeNull();
  });

  it('opens web links in the browser and leaves other links to the renderer', async () => {
    render(<PdfViewer filePath={PATH} />);
    await waitFor(() => expect(screen.getByText('https://example.org/paper')).toBeTruthy());
    const web = new MouseEvent('click', { bubbles: true, cancelable: true });
    screen.getByText('https://example.org/paper').dispatchEvent(web);
    expect(web.defaultPrevented).toBe(true);
    expect(bridge.shellOpen).toHaveBeenCalledWith('https://example.org/paper');
    const inner = new MouseEvent('click', { bubbles: true, cancelable: true });
    screen.getByText('#page=3').dispatchEvent(inner);
    expect(inner.defaultPrevented).toBe(false);
    expect(bridge.shellOpen).toHaveBeenCalledTimes(1);
  });

  it('shows the load failure with the message and the path', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const gone = '/home/u/gone é.pdf';
    fakePdfs.set(URL_OF(gone), new Error('Unexpected server response (404).'));
    render(<PdfViewer filePath={gone} pageNumber={1} highlightText={CHUNK} />);
    await waitFor(() => expect(screen.getByText('Failed to load PDF')).toBeTruthy());
    expect(screen.getByText('Unexpected server response (404).')).toBeTruthy();
    expect(screen.getByText('File path:')).toBeTruthy();
    expect(screen.getByText(gone)).toBeTruthy();
    expect(screen.queryByTitle('Zoom in')).toBeNull();
    expect(error).toHaveBeenCalledWith('PDF load error:', expect.any(Error));
  });
});
