import { describe, expect, it } from 'vitest';
import { PROBE_BYTES, openRangeSource, type RangeTransport } from './pdfRange';

class Transport implements RangeTransport {
  received: { begin: number; chunk: Uint8Array }[] = [];
  constructor(
    readonly length: number,
    readonly initialData: Uint8Array,
  ) {}
  onDataRange(begin: number, chunk: Uint8Array) {
    this.received.push({ begin, chunk });
  }
  requestDataRange(_begin: number, _end: number) {}
  abort() {}
}

// A server of `file` that answers at most `cap` bytes of a range, as the
// asset protocol caps its answers; every Range header asked is kept.
function server(file: Uint8Array, cap: number, asked: string[], status = 206) {
  return async (_url: string, init: RequestInit) => {
    const range = (init.headers as Record<string, string>).Range;
    asked.push(range);
    const [, a, b] = /^bytes=(\d+)-(\d+)$/.exec(range)!;
    const begin = Number(a);
    const end = Math.min(Number(b), file.length - 1, begin + cap - 1);
    const body = file.slice(begin, end + 1);
    return new Response(body, { status, headers: { 'Content-Range': `bytes ${begin}-${end}/${file.length}` } });
  };
}

const file = Uint8Array.from({ length: PROBE_BYTES + 5000 }, (_, i) => i % 251);

describe('openRangeSource', () => {
  it('reads the first piece, then each range asked for in as many answers as it takes', async () => {
    const asked: string[] = [];
    const source = await openRangeSource('asset://localhost/a.pdf', Transport, server(file, 1500, asked));
    const t = source!.range as Transport;
    expect(t.length).toBe(file.length);
    expect(t.initialData).toEqual(file.slice(0, 1500));
    t.requestDataRange(PROBE_BYTES, PROBE_BYTES + 4000);
    await expect.poll(() => t.received.length).toBe(1);
    expect(t.received[0].begin).toBe(PROBE_BYTES);
    expect(t.received[0].chunk).toEqual(file.slice(PROBE_BYTES, PROBE_BYTES + 4000));
    expect(asked).toEqual([
      `bytes=0-${PROBE_BYTES - 1}`,
      `bytes=${PROBE_BYTES}-${PROBE_BYTES + 3999}`,
      `bytes=${PROBE_BYTES + 1500}-${PROBE_BYTES + 3999}`,
      `bytes=${PROBE_BYTES + 3000}-${PROBE_BYTES + 3999}`,
    ]);
  });

  it.each([
    ['answers whole (no ranges)', async () => new Response('x', { status: 200 })],
    ['cannot be fetched', async () => Promise.reject(new TypeError('unknown scheme'))],
  ])('gives no source when the address %s', async (_, fetchFn) => {
    expect(await openRangeSource('asset://localhost/a.pdf', Transport, fetchFn)).toBeNull();
  });
});
