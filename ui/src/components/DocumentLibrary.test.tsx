// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { QueryClientProvider, type QueryClient } from '@tanstack/react-query';
import { useRef } from 'react';
import { createQueryClient } from '../lib/api';
import { makeDocument } from '../test/fixtures';
import { installMockBridge, type MockBridge } from '../test/mockBridge';
import { tearDownWorld } from '../test/world';
import { DocumentLibrary } from './DocumentLibrary';
import type { LibraryMode } from './Sidebar';

let bridge: MockBridge;
let client: QueryClient;

function Library({ mode, expanded = true }: { mode: LibraryMode; expanded?: boolean }) {
  const scrollRef = useRef<HTMLDivElement>(null);
  return (
    <div ref={scrollRef}>
      <DocumentLibrary
        expanded={expanded}
        scrollRef={scrollRef}
        onSettingsClick={vi.fn()}
        onHelpClick={vi.fn()}
        ingestionProgress={[]}
        onDocumentClick={opened}
        highlightedDocIds={[]}
        currentConversationId={null}
        onConversationSelect={vi.fn()}
        onNewConversation={vi.fn()}
        selectedDocumentIds={['b']}
        onDocumentSelectionChange={selected}
        libraryMode={mode}
        onLibraryModeChange={vi.fn()}
      />
    </div>
  );
}

let opened: ReturnType<typeof vi.fn>;
let selected: ReturnType<typeof vi.fn>;

beforeEach(() => {
  bridge = installMockBridge({
    get_documents: [
      makeDocument('a', { title: 'Alpha', status: 'completed' }),
      makeDocument('b', { title: 'Beta', status: 'failed' }),
    ],
  });
  client = createQueryClient();
  opened = vi.fn();
  selected = vi.fn();
});

afterEach(() => tearDownWorld(bridge, client));

const mount = (mode: LibraryMode, expanded = true) =>
  render(
    <QueryClientProvider client={client}>
      <Library mode={mode} expanded={expanded} />
    </QueryClientProvider>,
  );

const rowOf = (id: string) => document.querySelector<HTMLElement>(`[data-document-id="${id}"]`)!;

describe('DocumentLibrary rows', () => {
  it('are buttons named by the title and status, with their actions beside them, none nested', async () => {
    mount('all');
    await waitFor(() => expect(screen.getByText('Alpha')).toBeTruthy());
    const open = screen.getByRole('button', { name: 'Alpha, completed' });
    expect(
      within(rowOf('a'))
        .getAllByRole('button')
        .map((b) => b.getAttribute('title') ?? b.getAttribute('aria-label')),
    ).toEqual(['Alpha, completed', 'Re-process document', 'Delete document']);
    expect(screen.getByRole('button', { name: 'Beta, failed' })).toBeTruthy();
    expect(document.querySelector('button button, [role=button] button')).toBeNull();
    expect(open.tagName).toBe('BUTTON');
    fireEvent.click(open);
    expect(opened).toHaveBeenCalledWith(expect.objectContaining({ id: 'a' }));
  });

  it('filtered, say whether each document is selected and toggle it', async () => {
    mount('selected');
    await waitFor(() => expect(screen.getByText('Alpha')).toBeTruthy());
    const alpha = screen.getByRole('button', { name: 'Alpha, completed' });
    const beta = screen.getByRole('button', { name: 'Beta, failed' });
    expect([alpha.getAttribute('aria-pressed'), beta.getAttribute('aria-pressed')]).toEqual(['false', 'true']);
    fireEvent.click(alpha);
    expect(selected).toHaveBeenCalledWith(['b', 'a']);
    expect(screen.queryByTitle('Delete document')).toBeNull();
  });

  it.each([
    [null, 'Waiting for an API key to be searchable by meaning'],
    ['****1234', 'Waiting for its embeddings to be searchable by meaning'],
  ])('completed without vectors (key %s), say so in place of the check', async (key, text) => {
    bridge.reply('get_documents', [
      makeDocument('a', { title: 'Alpha', status: 'completed' }),
      makeDocument('c', { title: 'Gamma', status: 'completed', embeddings_pending: true }),
    ]);
    bridge.reply('get_settings', { gemini_api_key: key });
    mount('all');
    const gamma = await screen.findByRole('button', { name: `Gamma, completed, ${text.toLowerCase()}` });
    await waitFor(() => expect(within(gamma).getByTestId('embeddings-pending').getAttribute('title')).toBe(text));
    expect(gamma.querySelector('.text-green-400')).toBeNull();
    const alpha = screen.getByRole('button', { name: 'Alpha, completed' });
    expect(within(alpha).queryByTestId('embeddings-pending')).toBeNull();
    expect(alpha.querySelector('.text-green-400')).not.toBeNull();
  });

  it('failed, say why on a second line and keep their tooltip', async () => {
    const why = 'Embedding error: Batch API error 401 Unauthorized: API key not valid';
    bridge.reply('get_documents', [
      makeDocument('a', { title: 'Alpha', status: 'completed' }),
      makeDocument('b', { title: 'Beta', status: 'failed', error_message: why }),
      makeDocument('c', { title: 'Gamma', status: 'failed', error_message: null }),
    ]);
    mount('all');
    await waitFor(() => expect(rowOf('b')).toBeTruthy());
    const line = within(rowOf('b')).getByTestId('document-error');
    expect(line.textContent).toBe(why);
    expect(rowOf('b').getAttribute('title')).toBe('Beta');
    expect(within(rowOf('b')).getByText('Beta')).toBeTruthy();
    expect(within(rowOf('a')).queryByTestId('document-error')).toBeNull();
    expect(within(rowOf('c')).queryByTestId('document-error')).toBeNull();
    // The taller row has a taller slot: nothing overlaps the next row.
    const slot = (id: string) => rowOf(id).closest<HTMLElement>('[style]')!.style.height;
    expect([slot('a'), slot('b'), slot('c')]).toEqual(['38px', '50px', '38px']);
  });

  it('collapsed, are icon buttons named by the title', async () => {
    mount('all', false);
    await waitFor(() => expect(rowOf('a')).toBeTruthy());
    fireEvent.click(screen.getByRole('button', { name: 'Beta' }));
    expect(opened).toHaveBeenCalledWith(expect.objectContaining({ id: 'b' }));
  });
});
