// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { act, cleanup, render } from '@testing-library/react';
import { useRef } from 'react';
import { VirtualList } from './VirtualList';

afterEach(cleanup);

const items = Array.from({ length: 10_000 }, (_, i) => i);

function Harness() {
  const box = useRef<HTMLDivElement>(null);
  return (
    <div ref={box} data-testid="box">
      <VirtualList
        items={items}
        heightOf={(i) => (i % 2 ? 30 : 40)}
        keyOf={(i) => String(i)}
        render={(i) => <span data-item={i} />}
        scrollRef={box}
        overscanPx={0}
      />
    </div>
  );
}

const shown = () => [...document.querySelectorAll('[data-item]')].map((e) => Number(e.getAttribute('data-item')));

describe('VirtualList', () => {
  it('draws only the items around the visible part', async () => {
    const { getByTestId } = render(<Harness />);
    const box = getByTestId('box');
    const list = box.firstElementChild as HTMLElement;
    expect(list.style.height).toBe(`${5_000 * 70}px`);
    // Unmeasured: one screenful of 1000 px from the top.
    expect(shown()).toEqual(Array.from({ length: 29 }, (_, i) => i));

    // The box shows 350 px, scrolled so that the list starts 70,000 px above it.
    Object.defineProperty(box, 'clientHeight', { value: 350, configurable: true });
    box.getBoundingClientRect = () => ({ top: 100 }) as DOMRect;
    list.getBoundingClientRect = () => ({ top: 100 - 70_000 }) as DOMRect;
    await act(async () => {
      box.dispatchEvent(new Event('scroll'));
      await new Promise((r) => requestAnimationFrame(() => r(null)));
    });
    expect(shown()).toEqual([2000, 2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008, 2009]);
    const first = document.querySelector('[data-item="2000"]')!.parentElement!;
    expect(first.style.top).toBe('70000px');
    expect(first.style.height).toBe('40px');
  });
});
