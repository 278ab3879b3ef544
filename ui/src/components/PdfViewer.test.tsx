// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { installMockBridge, type MockBridge } from '../test/mockBridge';
import { fakePdfs, textLayerBuilds } from '../test/fakeReactPdf';
import { BEFORE, CITED } from '../test/citedText';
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
