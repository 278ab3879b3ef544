import { describe, expect, it } from 'vitest';
import { selectView } from './view';

describe('selectView', () => {
  it.each([
    ['/index.html', '?notification=true', 'notification'],
    ['/index.html', '?a=1&notification=true', 'notification'],
    ['/notification', '', 'notification'],
    ['/index.html', '', 'main'],
    ['/', '?notification=false', 'main'],
    ['/notifications', '', 'main'],
  ])('%s%s -> %s', (pathname, search, view) => {
    expect(selectView({ pathname, search })).toBe(view);
  });
});
