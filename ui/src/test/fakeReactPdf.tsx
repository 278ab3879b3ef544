// A stand-in for react-pdf in unit tests (the real one needs a newer Node):
// documents registered by address, pages drawn as text layers of one span
// per line, built a moment after the page as the renderer does, and rebuilt
// on a change of scale.
import { createContext, useContext, useEffect, useLayoutEffect, useRef, type ReactNode } from 'react';

export interface FakePdf {
  pages: string[][];
  links?: Record<number, string[]>;
}

export const fakePdfs = new Map<string, FakePdf | Error>();
// Text layers built so far, by page number: a rebuild adds one.
export const textLayerBuilds: number[] = [];

const DocContext = createContext<FakePdf | null>(null);

// The part of the renderer's document object the viewer reads: the page
// count and each page's text items.
interface FakeDocumentProxy {
  numPages: number;
  getPage(n: number): Promise<{ getTextContent(): Promise<{ items: { str: string }[] }> }>;
}

function proxyOf(pdf: FakePdf): FakeDocumentProxy {
  return {
    numPages: pdf.pages.length,
    getPage: async (n) => ({
      getTextContent: async () => ({ items: (pdf.pages[n - 1] ?? []).map((str) => ({ str })) }),
    }),
  };
}

interface DocumentProps {
  // An address, or a source read by ranges from one.
  file?: string | { url: string };
  children?: ReactNode;
  onLoadSuccess?: (doc: FakeDocumentProxy) => void;
  onLoadError?: (error: Error) => void;
  onItemClick?: (args: { pageNumber: number }) => void;
}

export function Document({ file: given, children, onLoadSuccess, onLoadError }: DocumentProps) {
  const file = typeof given === 'string' ? given : given?.url;
  const entry = file ? fakePdfs.get(file) : undefined;
  useEffect(() => {
    const t = setTimeout(() => {
      if (entry instanceof Error) onLoadError?.(entry);
      else if (entry) onLoadSuccess?.(proxyOf(entry));
      else onLoadError?.(new Error(`Missing PDF "${file}".`));
    }, 0);
    return () => clearTimeout(t);
  }, [file]);
  return (
    <div className="react-pdf__Document" data-file={file}>
      <DocContext.Provider value={entry instanceof Error ? null : (entry ?? null)}>{children}</DocContext.Provider>
    </div>
  );
}

interface PageProps {
  pageNumber: number;
  scale?: number;
  onLoadSuccess?: () => void;
  onRenderTextLayerSuccess?: () => void;
}

export function Page({ pageNumber, scale = 1, onLoadSuccess, onRenderTextLayerSuccess }: PageProps) {
  const doc = useContext(DocContext);
  const layer = useRef<HTMLDivElement>(null);
  const lines = doc?.pages[pageNumber - 1] ?? [];
  useEffect(() => {
    onLoadSuccess?.();
  }, [pageNumber]);
  useLayoutEffect(() => {
    const el = layer.current;
    if (!el) return;
    el.innerHTML = '';
    const t = setTimeout(() => {
      for (const line of lines) {
        const span = document.createElement('span');
        span.setAttribute('role', 'presentation');
        span.textContent = line;
        el.append(span, document.createElement('br'));
      }
      textLayerBuilds.push(pageNumber);
      onRenderTextLayerSuccess?.();
    }, 20);
    return () => clearTimeout(t);
  }, [pageNumber, scale]);
  return (
    <div className="react-pdf__Page" data-page-number={pageNumber} data-scale={scale}>
      <canvas className="react-pdf__Page__canvas" />
      <div ref={layer} className="react-pdf__Page__textContent textLayer" />
      <div className="react-pdf__Page__annotations annotationLayer">
        {(doc?.links?.[pageNumber] ?? []).map((href) => (
          <a key={href} href={href}>
            <span>{href}</span>
          </a>
        ))}
      </div>
    </div>
  );
}

class PDFDataRangeTransport {
  constructor(
    readonly length: number,
    readonly initialData: Uint8Array,
  ) {}
  onDataRange(_begin: number, _chunk: Uint8Array) {}
  requestDataRange(_begin: number, _end: number) {}
  abort() {}
}

export const pdfjs = { GlobalWorkerOptions: { workerSrc: '' }, version: 'fake', PDFDataRangeTransport };
