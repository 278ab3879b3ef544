import { useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from 'react';
import { upperBound, watchScroll } from './VirtualList';

// An item's height until it has been drawn once, before any has been: then
// the mean of the first ones drawn, so that a long list settles in a pass or
// two. Taken once, at the first paint (at the end), so that it never moves
// what is being read.
const ESTIMATE_PX = 120;
// The visible height assumed before the box has been measured (first paint,
// or no layout at all).
const UNMEASURED_VIEW_PX = 1_000;
// How close to the end counts as being at the end.
const AT_END_PX = 8;

// Draws only the items near the visible part of `scrollRef`, whose heights
// are measured once drawn, and follows the end: a long conversation drew a
// bubble (and its parsed answer) for every message and took seconds to open.
// While the view is at the end it stays there as items come and get their
// heights; a new last item brings it back to the end. Items above the view
// that change height move the view with them, so what is read stays put.
export function BottomList<T>({
  items,
  keyOf,
  render,
  scrollRef,
  gapPx = 16,
  overscanPx = 400,
}: {
  items: T[];
  keyOf: (item: T) => string;
  render: (item: T) => ReactNode;
  scrollRef: RefObject<HTMLElement | null>;
  gapPx?: number;
  overscanPx?: number;
}) {
  const heights = useRef(new Map<string, number>());
  const guessed = useRef<number | null>(null);
  const nodes = useRef(new Map<string, HTMLElement>());
  const atEnd = useRef(true);
  const [view, setView] = useState({ top: 0, height: 0 });
  const [, setMeasured] = useState(0);
  // Each drawn row's size is watched: a narrower column (the source panel
  // opened) rewraps every row without a render of this list, and rows laid
  // out on their old heights overlapped.
  const watched = useRef(new Map<Element, string>());
  const [resized] = useState(() =>
    typeof ResizeObserver === 'undefined'
      ? null
      : new ResizeObserver((entries) => {
          for (const e of entries) {
            const key = watched.current.get(e.target);
            const h = (e.target as HTMLElement).offsetHeight;
            if (key !== undefined && h > 0 && h !== heights.current.get(key)) {
              // Measured again by the render's layout effect, with the
              // scroll kept where the reader is.
              setMeasured((n) => n + 1);
              return;
            }
          }
        }),
  );
  useEffect(() => () => resized?.disconnect(), [resized]);

  const keys = items.map(keyOf);
  const offsets = new Array<number>(items.length + 1);
  offsets[0] = 0;
  const guess = guessed.current ?? ESTIMATE_PX;
  for (let i = 0; i < items.length; i++) offsets[i + 1] = offsets[i] + (heights.current.get(keys[i]) ?? guess);
  const total = offsets[items.length];

  // A new last item (a message sent or answered, another conversation)
  // brings the view to the end, from this very render on.
  const lastKey = keys.length > 0 ? keys[keys.length - 1] : '';
  const followed = useRef(lastKey);
  if (followed.current !== lastKey) {
    followed.current = lastKey;
    atEnd.current = true;
  }

  const height = view.height > 0 ? view.height : UNMEASURED_VIEW_PX;
  const top = atEnd.current ? Math.max(0, total - height) : view.top;
  let first = upperBound(offsets, top - overscanPx) - 1;
  if (first < 0) first = 0;
  const to = top + height + overscanPx;
  let last = first;
  while (last < items.length && offsets[last] < to) last++;

  useEffect(() => {
    const box = scrollRef.current;
    if (!box) return;
    return watchScroll(box, () => {
      atEnd.current = box.scrollHeight - box.scrollTop - box.clientHeight <= AT_END_PX;
      setView((v) =>
        v.top === box.scrollTop && v.height === box.clientHeight ? v : { top: box.scrollTop, height: box.clientHeight },
      );
    });
  }, [scrollRef]);

  // Heights of what was drawn, before it is painted. After every render: what
  // follows the list (the waiting bubble) may have grown too. It sets state
  // only for a height that changed, so the chain ends once all are known.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useLayoutEffect(() => {
    const box = scrollRef.current;
    let changed = false;
    let shift = 0;
    let sum = 0;
    let count = 0;
    for (let i = first; i < last; i++) {
      const el = nodes.current.get(keys[i]);
      const h = el?.offsetHeight ?? 0;
      if (h <= 0) continue;
      const old = offsets[i + 1] - offsets[i];
      if (h === heights.current.get(keys[i])) continue;
      heights.current.set(keys[i], h);
      changed = true;
      sum += h;
      count += 1;
      if (box && offsets[i] < box.scrollTop) shift += h - old;
    }
    if (guessed.current === null && count > 0) guessed.current = sum / count;
    if (resized) {
      for (const [el, key] of watched.current)
        if (nodes.current.get(key) !== el) {
          resized.unobserve(el);
          watched.current.delete(el);
        }
      for (const [key, el] of nodes.current)
        if (!watched.current.has(el)) {
          watched.current.set(el, key);
          resized.observe(el);
        }
    }
    if (box && atEnd.current) box.scrollTop = box.scrollHeight;
    else if (box && shift !== 0) box.scrollTop += shift;
    if (changed) setMeasured((n) => n + 1);
  });

  const shown: ReactNode[] = [];
  for (let i = first; i < last; i++) {
    const key = keys[i];
    shown.push(
      <div
        key={key}
        ref={(el) => {
          if (el) nodes.current.set(key, el);
          else nodes.current.delete(key);
        }}
        style={{ position: 'absolute', top: offsets[i], left: 0, right: 0, paddingBottom: gapPx }}
      >
        {render(items[i])}
      </div>,
    );
  }
  return <div style={{ position: 'relative', height: total }}>{shown}</div>;
}
