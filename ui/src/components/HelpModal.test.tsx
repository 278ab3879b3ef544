// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';
import { windowSuite } from '../test/world';
import { API_KEY_PAGE } from '../lib/settingsForm';
import { HelpModal } from './HelpModal';

const suite = windowSuite();

const PAGES: [string, string, string[]][] = [
  ['Getting Started', 'Welcome to Tessaryn', ['Quick Start', 'Supported File Types', 'Key Features']],
  [
    'Documents',
    'Managing Documents',
    ['Adding Documents', 'View Modes', 'Document Filtering', 'Document Actions', 'Processing Status'],
  ],
  [
    'Chat & Search',
    'Chat & Search',
    ['How It Works', 'Conversations', 'Document Filtering', 'Tips for Better Results', 'Citations'],
  ],
  ['Screen Capture', 'Screen Capture', ['Overview', 'Settings', 'Manual Capture', 'Privacy Note']],
  ['API Key Setup', 'API Key Setup', ['Getting a Gemini API Key', 'API Usage', 'Free Tier', 'Security']],
  [
    'Advanced Settings',
    'Advanced Settings',
    [
      'Chunk Size (tokens)',
      'Chunk Overlap (tokens)',
      'Max Context Chunks',
      'Video Segment Duration (seconds)',
      'Folder Sync (Auto-Import)',
      'Danger Zone: Reset Database',
      'When to Change Settings',
    ],
  ],
];

describe('HelpModal', () => {
  it('starts on the first page, shows each page from the navigation and calls no command', () => {
    const bridge = suite.install();
    const onClose = vi.fn();
    const { container } = render(<HelpModal onClose={onClose} />);
    const texts = (selector: string) => Array.from(container.querySelectorAll(selector), (e) => e.textContent);
    expect(screen.getByRole('heading', { name: 'Help & Reference' })).toBeTruthy();
    const nav = screen.getAllByRole('button').filter((b) => b.getAttribute('aria-label') === null);
    expect(nav.map((b) => b.textContent)).toEqual(PAGES.map(([label]) => label));
    expect(texts('h3')).toEqual(['Welcome to Tessaryn']);
    expect(nav[0].getAttribute('aria-current')).toBe('page');

    for (const [i, [, title, headings]] of PAGES.entries()) {
      fireEvent.click(nav[i]);
      expect(nav[i].getAttribute('aria-current')).toBe('page');
      expect(texts('h3')).toEqual([title]);
      expect(texts('h4')).toEqual(headings);
    }
    expect(bridge.calls).toEqual([]);
    fireEvent.click(screen.getByRole('button', { name: 'Close help' }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('the privacy note says screenshots stay on the device and each goes to the Gemini API for its text', () => {
    render(<HelpModal onClose={() => {}} />);
    fireEvent.click(screen.getByRole('button', { name: 'Screen Capture' }));
    const note = screen.getByRole('heading', { name: 'Privacy Note' }).parentElement;
    expect(note?.querySelector('p')?.textContent).toBe(
      'Screenshots are stored on your device only. Each one is sent to the Gemini API, which extracts its text by OCR.',
    );
  });

  it('names the key page as text, not as a link', () => {
    render(<HelpModal onClose={() => {}} />);
    fireEvent.click(screen.getByRole('button', { name: 'API Key Setup' }));
    expect(screen.getByText(API_KEY_PAGE).tagName).not.toBe('A');
    expect(screen.queryAllByRole('link')).toEqual([]);
  });
});
