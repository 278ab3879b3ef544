// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/react';
import { Markdown } from './Markdown';
import { installMockBridge, type MockBridge } from '../test/mockBridge';

let bridge: MockBridge;
afterEach(() => {
  cleanup();
  bridge?.restore();
});

function html(text: string) {
  const { container } = render(<Markdown text={text} />);
  return container.firstElementChild as HTMLElement;
}

describe('answer Markdown', () => {
  it.each([
    // [answer, selector that must be absent, text that must show]
    ['Hello <b>bold</b>', 'b', 'Hello <b>bold</b>'],
    ['<script>alert(1)</script>', 'script', '<script>alert(1)</script>'],
    ['x <img src=x onerror="alert(1)"> y', 'img', 'x <img src=x onerror="alert(1)"> y'],
    ['<div style="position:fixed">cover</div>', 'div div', '<div style="position:fixed">cover</div>'],
    ['<a href="javascript:alert(1)">go</a>', 'a', '<a href="javascript:alert(1)">go</a>'],
    ['| a | b |\n|---|---|\n| 1 | 2 |', 'table', '| a | b |'],
    ['~~gone~~', 'del', '~~gone~~'],
    ['- [ ] task', 'input', '[ ] task'],
  ])('%j', (answer, absent, shown) => {
    const root = html(answer);
    expect(root.querySelector(absent)).toBeNull();
    expect(root.textContent).toContain(shown);
  });

  it('drops unsafe addresses and keeps safe ones', () => {
    const root = html(
      '[js](javascript:alert(1)) [data](data:text/html,hi) [web](https://example.com/a) [rel](notes.md) ' +
        '![remote](https://example.com/p.png) ![bad](javascript:alert(1))',
    );
    const hrefs = [...root.querySelectorAll('a')].map((a) => [a.textContent, a.getAttribute('href')]);
    expect(hrefs).toEqual([
      ['js', null],
      ['data', null],
      ['web', 'https://example.com/a'],
      ['rel', 'notes.md'],
    ]);
    // Remote pictures keep their address; the page's security policy stops
    // the load.
    const srcs = [...root.querySelectorAll('img')].map((i) => [i.getAttribute('alt'), i.getAttribute('src')]);
    expect(srcs).toEqual([
      ['remote', 'https://example.com/p.png'],
      ['bad', null],
    ]);
    for (const el of root.querySelectorAll('*')) {
      for (const attr of el.getAttributeNames()) expect(attr.startsWith('on')).toBe(false);
    }
  });

  it('gives the answer elements their look', () => {
    const root = html('# H1\n\n## H2\n\nsome `inline`\n\n```js\nlet a;\n```\n\n```\nplain\n```\n\n1. one\n\n* dot');
    expect(root.className).toContain('prose');
    expect(root.querySelector('h1')!.className).toBe('mb-2 text-xl font-bold');
    expect(root.querySelector('h2')!.className).toBe('mb-2 text-lg font-bold');
    expect(root.querySelector('p code')!.className).toContain('bg-slate-800');
    const blocks = [...root.querySelectorAll('pre code')];
    expect(blocks[0].className).toBe('language-js');
    expect(blocks[1].className).toContain('bg-slate-800');
    expect(root.querySelector('ol')!.className).toContain('list-decimal');
    expect(root.querySelector('ul')!.className).toContain('list-disc');
  });

  it('never lets a link navigate the page; web and mail links open outside', () => {
    bridge = installMockBridge();
    const root = html('[rel](notes.md) [web](https://example.com/a) [mail](mailto:a@b.c) [irc](irc://x/y)');
    const clicks = [...root.querySelectorAll('a')].map((a) => fireEvent.click(a));
    // fireEvent returns false when the default was prevented.
    expect(clicks).toEqual([false, false, false, false]);
    expect(bridge.shellOpen.mock.calls).toEqual([['https://example.com/a'], ['mailto:a@b.c']]);
  });
});
