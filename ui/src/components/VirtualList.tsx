import { useEffect, useMemo, useState, type ReactNode, type RefObject } from 'react';

// Draws only the items near the visible part of `scrollRef`: the library
// may hold tens of thousands of documents, and a row each in the page froze
// the window for seconds. Items have fixed heights.
export function VirtualList<T>({
  items,
  heightOf,
  keyOf,
  render,
  scrollRef,
  overscanPx = 600,
}: {
  items: T[];
  heightOf: (item: T) => number;
  keyOf: (item: T) => string;
  render: (item: T) => ReactNode;
  scrollRef: RefObject<HTMLElement | null>;
  overscanPx?: number;
}) {
  const offsets = useMemo(() => {
    const out = new Array<number>(items.length + 1);
    out[0] = 0;
    for (let i = 0; i < items.length; i++) out[i + 1] = out[i] + heightOf(items[i]);
    return out;
  }, [items, heightOf]);
  const [listEl, setListEl] = useState<HTMLDivElement | null>(null);
  const [view, setView] = useState({ top: 0, height: 0 });

  useEffect(() => {
    const box = scrollRef.current;
    if (!box || !listEl) return;
    // A new window only once the view has moved half the overscan: the
    // drawn rows still cover it, and most scroll frames draw nothing anew.
    return watchScroll(
      box,
      () => {
        const top = box.getBoundingClientRect().top - listEl.getBoundingClientRect().top;
        const height = box.clientHeight;
        setView((v) =>
          Math.abs(v.top - top) < overscanPx / 2 && v.height === height && (top > 0 || v.top === top)
            ? v
            : { top, height },
        );
      },
      listEl,
    );
  }, [scrollRef, listEl, overscanPx]);

  // Without a measured height (first paint, or no layout at all) draw a
  // screenful from the top.
  const height = view.height > 0 ? view.height : 1_000;
  const from = view.top - overscanPx;
  const to = view.top + height + overscanPx;
  let first = upperBound(offsets, from) - 1;
  if (first < 0) first = 0;
  const shown: ReactNode[] = [];
  for (let i = first; i < items.length && offsets[i] < to; i++) {
    shown.push(
      <div
        key={keyOf(items[i])}
        style={{ position: 'absolute', top: offsets[i], left: 0, right: 0, height: offsets[i + 1] - offsets[i] }}
      >
        {render(items[i])}
      </div>,
    );
  }
  return (
    <div ref={setListEl} style={{ position: 'relative', height: offsets[items.length] }}>
      {shown}
    </div>
  );
}

// First index whose offset is greater than `value`.
export function upperBound(a: number[], value: number): number {
  let lo = 0;
  let hi = a.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (a[mid] <= value) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// Calls `measure` now, then once a frame while `box` scrolls or it or `also`
// change size; returns the end of the watch.
export function watchScroll(box: HTMLElement, measure: () => void, also?: Element): () => void {
  let frame = 0;
  const onChange = () => {
    if (!frame)
      frame = requestAnimationFrame(() => {
        frame = 0;
        measure();
      });
  };
  measure();
  box.addEventListener('scroll', onChange, { passive: true });
  const resize = typeof ResizeObserver === 'function' ? new ResizeObserver(onChange) : undefined;
  resize?.observe(box);
  if (also) resize?.observe(also);
  return () => {
    box.removeEventListener('scroll', onChange);
    resize?.disconnect();
    if (frame) cancelAnimationFrame(frame);
  };
}
