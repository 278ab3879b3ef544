// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render } from '@testing-library/react';
import { useRef } from 'react';
import { BottomList } from './BottomList';

afterEach(cleanup);

function Harness({ items }: { items: number[] }) {
  const box = useRef<HTMLDivElement>(null);
  return (
    <div ref={box} data-testid="box">
      <BottomList
        items={items}
        keyOf={(i) => String(i)}
        render={(i) => <span data-item={i} />}
        scrollRef={box}
        overscanPx={0}
      />
    </div>
  );
}

const shown = () => [...document.querySelectorAll('[data-item]')].map((e) => Number(e.getAttribute('data-item')));
const range = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => from + i);

// A box 600 px high over content as high as the drawn list says.
function layOut(box: HTMLElement) {
  const list = box.firstElementChild as HTMLElement;
  Object.defineProperty(box, 'clientHeight', { value: 600, configurable: true });
  Object.defineProperty(box, 'scrollHeight', { get: () => parseFloat(list.style.height), configurable: true });
}

async function scrollTo(box: HTMLElement, top: number) {
  await act(async () => {
    box.scrollTop = top;
    box.dispatchEvent(new Event('scroll'));
    await new Promise((r) => requestAnimationFrame(() => r(null)));
  });
}

describe('BottomList', () => {
  it('draws the end of a long list, earlier items when scrolled up, and the end again for a new item', async () => {
    const items = range(0, 500);
    const { getByTestId, rerender } = render(<Harness items={items} />);
    const box = getByTestId('box');
    // Unmeasured: a screenful of 1000 px (items of 120 px until drawn) above the end.
    expect(shown()).toEqual(range(491, 500));
    layOut(box);
    await scrollTo(box, box.scrollHeight - 600);
    expect(shown()).toEqual(range(495, 500));

    await scrollTo(box, 0);
    expect(shown()).toEqual(range(0, 5));
    await scrollTo(box, 120 * 250);
    expect(shown()).toEqual(range(250, 255));

    rerender(<Harness items={[...items, 500]} />);
    expect(box.scrollTop).toBe(box.scrollHeight);
    expect(shown()).toEqual(range(496, 501));
  });

  it('lays the rows out again when a drawn row changes size without a render', async () => {
    // The page's observers, fed by hand: jsdom lays nothing out.
    const observers: { cb: ResizeObserverCallback; els: Set<Element> }[] = [];
    class FakeObserver {
      private readonly o: { cb: ResizeObserverCallback; els: Set<Element> };
      constructor(cb: ResizeObserverCallback) {
        this.o = { cb, els: new Set() };
        observers.push(this.o);
      }
      observe(el: Element) {
        this.o.els.add(el);
      }
      unobserve(el: Element) {
        this.o.els.delete(el);
      }
      disconnect() {
        this.o.els.clear();
      }
    }
    vi.stubGlobal('ResizeObserver', FakeObserver);
    try {
      const rowHeight = new Map<number, number>([0, 1, 2].map((i) => [i, 100]));
      const spy = vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockImplementation(function (
        this: HTMLElement,
      ) {
        const item = this.querySelector('[data-item]');
        return item ? (rowHeight.get(Number(item.getAttribute('data-item'))) ?? 0) : 0;
      });
      render(<Harness items={[0, 1, 2]} />);
      const tops = () =>
        [...document.querySelectorAll('[data-item]')].map((e) => (e.parentElement as HTMLElement).style.top);
      expect(tops()).toEqual(['0px', '100px', '200px']);
      // Every drawn row is watched (the box itself is, for its scrolling).
      const rows = observers.flatMap((o) => [...o.els]).filter((e) => e.firstElementChild?.hasAttribute('data-item'));
      expect(rows).toHaveLength(3);

      // A narrower column: every row wraps onto more lines, and nothing else
      // tells the list.
      for (const i of [0, 1, 2]) rowHeight.set(i, 150);
      await act(async () => {
        for (const o of observers)
          o.cb(
            [...o.els].map((target) => ({ target }) as ResizeObserverEntry),
            o as unknown as ResizeObserver,
          );
      });
      expect(tops()).toEqual(['0px', '150px', '300px']);
      spy.mockRestore();
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
