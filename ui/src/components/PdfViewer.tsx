import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { Document, Page, pdfjs } from 'react-pdf';
import { AlertCircle, ChevronLeft, ChevronRight, ZoomIn, ZoomOut } from 'lucide-react';
import { convertFileSrc, openUrl } from '../lib/bridge';
import { TEXT_LAYER_SELECTOR, best_matching_page, highlight_chunk_in_page, strip_page_markers } from '../lib/match';
import { RANGE_CHUNK_BYTES, openRangeSource, type RangeSource, type RangeTransportClass } from '../lib/pdfRange';
import { Spinner } from './icons';

// The worker is built as a file of its own under /assets/ and parses in its
// own thread. Set here, in the module that draws the documents, so that the
// renderer's default never runs after it.
pdfjs.GlobalWorkerOptions.workerSrc = new URL('pdfjs-dist/build/pdf.worker.min.mjs', import.meta.url).toString();

function dataUrl(dir: string): string {
  return new URL(`/pdfjs/${dir}/`, document.baseURI).href;
}

const MIN_SCALE = 0.5;
const MAX_SCALE = 2.5;
const SCALE_STEP = 0.2;
const WAIT_MS = 500;
// A US Letter page at 72 points per inch.
const PLACEHOLDER_WIDTH = 612;
const PLACEHOLDER_HEIGHT = 792;

// What the viewer reads of a loaded document to find a chunk's page.
interface PageTextSource {
  numPages: number;
  getPage(n: number): Promise<{ getTextContent(): Promise<{ items: readonly object[] }> }>;
}

function readPageTexts(pdf: PageTextSource): Promise<string[]> {
  return Promise.all(
    Array.from({ length: pdf.numPages }, (_, i) =>
      pdf
        .getPage(i + 1)
        .then((page) => page.getTextContent())
        .then((content) => content.items.map((item) => ('str' in item ? String(item.str) : '')).join(' ')),
    ),
  );
}

export interface PdfViewerProps {
  filePath: string;
  pageNumber?: number | null;
  highlightText?: string;
}

// A viewer of its own for every file: nothing of the document shown before
// (its page, page count, status or marks) stays on screen while the next
// one loads.
export function PdfViewer(props: PdfViewerProps) {
  return <DocumentViewer key={props.filePath} {...props} />;
}

// A chunk without a page number (stored before chunks carried their page)
// has its page found by searching the text of every page.
const needsSearch = (pageNumber: number | null | undefined, highlightText: string | undefined) =>
  !(pageNumber && pageNumber > 0) && !!highlightText;

function DocumentViewer({ filePath, pageNumber, highlightText }: PdfViewerProps) {
  const [numPages, setNumPages] = useState(0);
  const [currentPage, setCurrentPage] = useState(1);
  // Set until the page of a chunk without a page number is found: the
  // viewer shows that it loads instead of a page the chunk may not be on.
  const [locating, setLocating] = useState(() => needsSearch(pageNumber, highlightText));
  // The page that search found for such a chunk.
  const [foundPage, setFoundPage] = useState<number | null>(null);
  const [cited, setCited] = useState({ pageNumber, highlightText });
  const [scale, setScale] = useState(1.0);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [matching, setMatching] = useState(false);
  const [matchStatus, setMatchStatus] = useState('');
  // Another chunk of this document: its page at once, in the same render, so
  // that the page shown before is never marked for it, and no status of the
  // chunk before.
  if (cited.pageNumber !== pageNumber || cited.highlightText !== highlightText) {
    setCited({ pageNumber, highlightText });
    setMatchStatus('');
    setLocating(needsSearch(pageNumber, highlightText));
    setFoundPage(null);
    if (pageNumber && pageNumber > 0 && numPages > 0 && pageNumber <= numPages) setCurrentPage(pageNumber);
  }
  const areaRef = useRef<HTMLDivElement>(null);
  const timerRef = useRef<number | undefined>(undefined);
  const observerRef = useRef<MutationObserver | null>(null);
  const [pdf, setPdf] = useState<PageTextSource | null>(null);
  // The page texts of the loaded document, read once for all its chunks.
  const pageTextsRef = useRef<{ pdf: PageTextSource; texts: Promise<string[]> } | null>(null);

  const url = useMemo(() => convertFileSrc(filePath), [filePath]);
  // By ranges where the address answers them (only the parts a page needs
  // are read), else the whole file.
  const [source, setSource] = useState<{ url: string; file: string | RangeSource } | null>(null);
  useEffect(() => {
    let live = true;
    const Transport = pdfjs.PDFDataRangeTransport as unknown as RangeTransportClass;
    openRangeSource(url, Transport).then((range) => {
      if (live) setSource({ url, file: range ?? url });
    });
    return () => {
      live = false;
    };
  }, [url]);
  const file = source?.url === url ? source.file : null;
  const options = useMemo(
    () => ({
      cMapUrl: dataUrl('cmaps'),
      cMapPacked: true,
      standardFontDataUrl: dataUrl('standard_fonts'),
      wasmUrl: dataUrl('wasm'),
      rangeChunkSize: RANGE_CHUNK_BYTES,
      disableAutoFetch: true,
      disableStream: true,
    }),
    [],
  );

  // Ends a wait for the text layer, its fallback timer included.
  const stopObserving = () => {
    window.clearTimeout(timerRef.current);
    observerRef.current?.disconnect();
    observerRef.current = null;
  };

  // The chunk's page, where known, tells how the shown page is searched for it.
  const chunkPage = pageNumber && pageNumber > 0 ? pageNumber : foundPage;
  const pageOffset = chunkPage ? currentPage - chunkPage : 0;
  const runHighlight = useCallback(() => {
    const result = highlight_chunk_in_page(areaRef.current, highlightText, true, pageOffset);
    setMatching(false);
    if (result.status !== undefined) setMatchStatus(result.status);
  }, [highlightText, pageOffset]);

  // Marks once the page's text layer is there: at once when it already has
  // spans, else at the first change that brings them, and in any case after
  // 500 ms.
  const waitForTextLayer = useCallback(() => {
    const area = areaRef.current;
    if (!area || !highlightText) return;
    stopObserving();
    setMatching(true);
    const layerReady = () => {
      const layer = area.querySelector(TEXT_LAYER_SELECTOR);
      return !!layer && layer.childElementCount > 0;
    };
    if (layerReady()) {
      runHighlight();
      return;
    }
    const observer = new MutationObserver(() => {
      if (!layerReady()) return;
      if (observerRef.current === observer) stopObserving();
      else observer.disconnect();
      runHighlight();
    });
    observer.observe(area, { childList: true, subtree: true });
    observerRef.current = observer;
    timerRef.current = window.setTimeout(() => {
      stopObserving();
      runHighlight();
    }, WAIT_MS);
  }, [highlightText, runHighlight]);

  const showing = !loading && !locating;

  // A new page, document or chunk, and a new scale (the renderer rebuilds
  // its text layer when zooming, dropping the marks), start a fresh wait.
  useEffect(() => {
    waitForTextLayer();
    return stopObserving;
  }, [currentPage, showing, scale, waitForTextLayer]);

  // The page that holds most of the chunk's text. A page the person turned
  // to meanwhile ends the search, and its result is dropped.
  useEffect(() => {
    if (!locating || !highlightText || !pdf) return;
    if (pageTextsRef.current?.pdf !== pdf) pageTextsRef.current = { pdf, texts: readPageTexts(pdf) };
    let live = true;
    pageTextsRef.current.texts.then(
      (texts) => {
        if (!live) return;
        const page = best_matching_page(texts, highlightText);
        if (page) {
          setCurrentPage(page);
          setFoundPage(page);
        }
        setLocating(false);
      },
      (e) => {
        console.warn('Failed to search the PDF for the cited text:', e);
        if (live) setLocating(false);
      },
    );
    return () => {
      live = false;
    };
  }, [locating, highlightText, pdf]);

  // The person's own page changes.
  const goTo = (page: number) => {
    setLocating(false);
    setCurrentPage(page);
  };

  const onDocumentLoad = (doc: PageTextSource) => {
    const count = doc.numPages;
    setPdf(doc);
    setNumPages(count);
    setLoading(false);
    setLoadError(null);
    if (pageNumber && pageNumber >= 1 && pageNumber <= count) setCurrentPage(pageNumber);
  };

  const onDocumentError = (error: Error) => {
    console.error('PDF load error:', error);
    setLoading(false);
    setLoadError(error.message);
  };

  const onAreaClick = (e: MouseEvent<HTMLDivElement>) => {
    const anchor = (e.target as Element | null)?.closest?.('a');
    const href = anchor?.getAttribute('href') ?? '';
    if (!anchor || !href.startsWith('http')) return;
    e.preventDefault();
    e.stopPropagation();
    openUrl(anchor.href).catch((err) => console.error('Failed to open link:', err));
  };

  const onPageField = (value: string) => {
    const n = parseInt(value, 10);
    if (Number.isInteger(n) && n >= 1 && n <= numPages) goTo(n);
  };

  if (loadError !== null) {
    return (
      <div className="flex h-full flex-col items-center justify-center gap-3 p-6 text-center">
        <AlertCircle size={48} className="text-red-400" />
        <p className="font-medium text-red-400">Failed to load PDF</p>
        <p className="text-sm text-slate-400">{loadError}</p>
        <div className="max-w-full rounded-lg border border-slate-700 bg-slate-800/60 p-3 text-left">
          <p className="text-xs text-slate-500">File path:</p>
          <p className="overflow-x-auto whitespace-nowrap font-mono text-xs text-slate-300">{filePath}</p>
        </div>
      </div>
    );
  }

  const navButton = 'rounded p-1.5 text-slate-300 hover:bg-slate-700 disabled:cursor-not-allowed disabled:opacity-40';
  const footerText = highlightText ? `${strip_page_markers(highlightText).slice(0, 120)}...` : '';

  return (
    <div className="flex h-full min-h-0 flex-col">
      <div className="flex items-center justify-between border-b border-slate-700 px-3 py-2 text-sm">
        <div className="flex items-center gap-1.5">
          <button
            type="button"
            className={navButton}
            title="Previous page"
            disabled={currentPage <= 1}
            onClick={() => goTo(Math.max(1, currentPage - 1))}
          >
            <ChevronLeft size={16} />
          </button>
          {/* No spin buttons: the web view draws them as a light box on the dark bar, and the arrows step. */}
          <input
            type="number"
            aria-label="Page"
            className="w-14 rounded border border-slate-700 bg-slate-800 px-2 py-0.5 text-center text-slate-200 [appearance:textfield] [&::-webkit-inner-spin-button]:[-webkit-appearance:none] [&::-webkit-outer-spin-button]:[-webkit-appearance:none]"
            min={1}
            max={numPages || 1}
            value={currentPage}
            onChange={(e) => onPageField(e.target.value)}
          />
          <span className="text-slate-400">/ {numPages > 0 ? numPages : '...'}</span>
          <button
            type="button"
            className={navButton}
            title="Next page"
            disabled={currentPage >= numPages}
            onClick={() => goTo(Math.min(numPages, currentPage + 1))}
          >
            <ChevronRight size={16} />
          </button>
        </div>
        <div className="flex items-center gap-1.5">
          <button
            type="button"
            className={navButton}
            title="Zoom out"
            disabled={scale <= MIN_SCALE}
            onClick={() => setScale((s) => Math.max(MIN_SCALE, s - SCALE_STEP))}
          >
            <ZoomOut size={16} />
          </button>
          <span className="min-w-[50px] text-center text-slate-300">{Math.round(scale * 100)}%</span>
          <button
            type="button"
            className={navButton}
            title="Zoom in"
            disabled={scale >= MAX_SCALE}
            onClick={() => setScale((s) => Math.min(MAX_SCALE, s + SCALE_STEP))}
          >
            <ZoomIn size={16} />
          </button>
        </div>
      </div>

      <div ref={areaRef} className="min-h-0 flex-1 overflow-auto p-4" onClickCapture={onAreaClick}>
        {!showing && (
          <div className="flex h-full flex-col items-center justify-center gap-3 text-sm text-slate-400">
            <Spinner size={40} className="text-cyan-400" />
            <span>Loading PDF...</span>
          </div>
        )}
        {file !== null && (
          <Document
            file={file}
            options={options}
            loading=""
            error=""
            onLoadSuccess={onDocumentLoad}
            onLoadError={onDocumentError}
            onItemClick={({ pageNumber: target }) => {
              if (target >= 1 && target <= numPages) goTo(target);
            }}
          >
            {showing && (
              <Page
                key={currentPage}
                pageNumber={currentPage}
                scale={scale}
                renderTextLayer
                renderAnnotationLayer
                loading={
                  <div
                    className="flex animate-pulse items-center justify-center bg-white"
                    style={{ width: PLACEHOLDER_WIDTH * scale, height: PLACEHOLDER_HEIGHT * scale }}
                  >
                    <Spinner size={32} className="text-cyan-400" />
                  </div>
                }
                onLoadSuccess={waitForTextLayer}
                onRenderTextLayerSuccess={waitForTextLayer}
              />
            )}
          </Document>
        )}
      </div>

      {highlightText ? (
        <div className="border-t border-slate-700 px-4 py-2 text-xs">
          <div className="flex items-start gap-2">
            <span className="flex shrink-0 items-center gap-1.5 font-medium text-cyan-400">
              {matching && <Spinner size={10} className="text-cyan-400" />}
              Source:
            </span>
            <span className="line-clamp-2 text-slate-400">{footerText}</span>
          </div>
          {matchStatus && <p className="mt-1 text-[11px] text-cyan-400/60">{matchStatus}</p>}
        </div>
      ) : null}
    </div>
  );
}
