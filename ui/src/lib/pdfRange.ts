// Loads a PDF from the asset protocol by byte ranges. pdf.js asks only
// http(s) addresses for ranges and would fetch the whole file otherwise: a
// file of hundreds of megabytes then held the protocol (and every call from
// the page behind it) until its last byte. The protocol answers a range
// with at most a few megabytes; a longer one is asked for in pieces.

// The first piece read; small files arrive whole with it.
export const PROBE_BYTES = 256 * 1024;
// What the viewer reads at a time.
export const RANGE_CHUNK_BYTES = 256 * 1024;

type Fetch = (url: string, init: RequestInit) => Promise<Response>;

async function readRange(fetchFn: Fetch, url: string, begin: number, end: number): Promise<Uint8Array> {
  const out = new Uint8Array(end - begin);
  let at = begin;
  while (at < end) {
    const res = await fetchFn(url, { headers: { Range: `bytes=${at}-${end - 1}` } });
    if (res.status !== 206) throw new Error(`Unexpected server response (${res.status}) for a range of the PDF.`);
    const piece = new Uint8Array(await res.arrayBuffer());
    if (piece.byteLength === 0) throw new Error('The PDF ended before the range asked for.');
    out.set(piece.subarray(0, end - at), at - begin);
    at += piece.byteLength;
  }
  return out;
}

// What pdf.js's transport class offers (taken as an argument: the viewer
// passes the one of the pdf.js it renders with, which checks for it).
export interface RangeTransport {
  onDataRange(begin: number, chunk: Uint8Array): void;
  requestDataRange(begin: number, end: number): void;
  abort(): void;
}
export type RangeTransportClass = new (length: number, initialData: Uint8Array) => RangeTransport;

function assetTransport(Base: RangeTransportClass, url: string, length: number, initial: Uint8Array, fetchFn: Fetch) {
  let aborted = false;
  const transport = new Base(length, initial);
  transport.requestDataRange = (begin: number, end: number) => {
    readRange(fetchFn, url, begin, end).then(
      (chunk) => {
        if (!aborted) transport.onDataRange(begin, chunk);
      },
      (e) => console.error('Failed to read a range of the PDF:', e),
    );
  };
  transport.abort = () => {
    aborted = true;
  };
  return transport;
}

export interface RangeSource {
  url: string;
  range: RangeTransport;
}

// The source for the viewer: a range transport when the address answers
// ranges, else null (the viewer then loads the address whole).
export async function openRangeSource(
  url: string,
  Base: RangeTransportClass,
  fetchFn: Fetch = (u, i) => fetch(u, i),
): Promise<RangeSource | null> {
  let res: Response;
  try {
    res = await fetchFn(url, { headers: { Range: `bytes=0-${PROBE_BYTES - 1}` } });
  } catch {
    return null;
  }
  const total = /\/(\d+)\s*$/.exec(res.headers.get('Content-Range') ?? '');
  if (res.status !== 206 || !total) return null;
  const initial = new Uint8Array(await res.arrayBuffer());
  return { url, range: assetTransport(Base, url, Number(total[1]), initial, fetchFn) };
}
