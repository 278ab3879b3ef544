// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { QueryClientProvider, type QueryClient } from '@tanstack/react-query';
import { createQueryClient, queryKeys } from '../lib/api';
import type { Citation, Message, RagResponse, Role } from '../lib/types';
import { installMockBridge, type MockBridge } from '../test/mockBridge';
import { tearDownWorld } from '../test/world';
import { ChatView, CitationChip, type ChatViewProps } from './ChatView';

let bridge: MockBridge;
let client: QueryClient;

const cite = (over: Partial<Citation>): Citation => ({
  chunk_id: 7,
  document_id: 'd1',
  document_title: 'Budget 2024',
  content_snippet: 'snippet',
  page_number: null,
  timestamp: null,
  relevance_score: 0.5,
  ...over,
});

const answer = (over: Partial<RagResponse> = {}): RagResponse => ({
  answer: 'The **answer** [1]',
  citations: [cite({ page_number: 3 })],
  sources: [],
  conversation_id: 'c-new',
  ...over,
});

function setup(props: Partial<ChatViewProps> = {}) {
  const all: ChatViewProps = {
    onCitationClick: vi.fn(),
    conversationId: null,
    onConversationIdChange: vi.fn(),
    selectedDocumentIds: [],
    ...props,
  };
  const view = render(
    <QueryClientProvider client={client}>
      <ChatView {...all} />
    </QueryClientProvider>,
  );
  const rerender = (next: Partial<ChatViewProps>) => {
    Object.assign(all, next);
    view.rerender(
      <QueryClientProvider client={client}>
        <ChatView {...all} />
      </QueryClientProvider>,
    );
  };
  return { props: all, rerender, input: screen.getByRole('textbox', { name: 'Question about your documents' }) };
}

function type(input: HTMLElement, text: string) {
  fireEvent.change(input, { target: { value: text } });
}

beforeEach(() => {
  bridge = installMockBridge();
  client = createQueryClient();
});

afterEach(() => tearDownWorld(bridge, client));

describe('ChatView keys', () => {
  it.each([
    ['Enter sends', { key: 'Enter' }, 1],
    ['Shift+Enter adds a line', { key: 'Enter', shiftKey: true }, 0],
    ['Enter while an input method composes', { key: 'Enter', isComposing: true }, 0],
    ['Enter as WebKit reports it while composing', { key: 'Enter', keyCode: 229 }, 0],
    ['another key', { key: 'a' }, 0],
  ])('%s', async (_name, init, sent) => {
    bridge.reply('query_with_sources', answer());
    const { input } = setup();
    type(input, 'What is the budget?');
    const notPrevented = fireEvent.keyDown(input, init);
    await waitFor(() => expect(bridge.callsOf('query_with_sources')).toHaveLength(sent));
    expect(notPrevented).toBe(sent === 0);
  });

  it('sends nothing for a blank input and once for a fast double Enter', async () => {
    let finish: (r: RagResponse) => void = () => undefined;
    bridge.reply('query_with_sources', () => new Promise<RagResponse>((r) => (finish = r)));
    const { input } = setup();
    type(input, '   \n ');
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(bridge.calls).toEqual([]);
    type(input, 'once');
    fireEvent.keyDown(input, { key: 'Enter' });
    type(input, 'twice');
    fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(() => expect(screen.getByText('Searching and analyzing...')).toBeTruthy());
    expect(bridge.callsOf('query_with_sources')).toEqual([{ query: 'once', maxChunks: 20 }]);
    await act(async () => finish(answer()));
  });
});

describe('ChatView questions', () => {
  it('a first question starts a conversation whose messages stay on screen', async () => {
    bridge.reply('query_with_sources', answer());
    bridge.reply('get_conversation_messages', [] as Message[]);
    const { props, rerender, input } = setup();
    type(input, '  What is the budget?  ');
    fireEvent.submit(input.closest('form')!);
    await waitFor(() => expect(screen.getByText('answer')).toBeTruthy());
    expect(bridge.callsOf('query_with_sources')).toEqual([{ query: 'What is the budget?', maxChunks: 20 }]);
    expect(props.onConversationIdChange).toHaveBeenCalledWith('c-new');
    expect((input as HTMLTextAreaElement).value).toBe('');

    // The parent adopts the id; the stored (here: empty) messages must not
    // replace what the chat shows.
    rerender({ conversationId: 'c-new' });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 30));
    });
    expect(screen.getByText('What is the budget?')).toBeTruthy();
    expect(screen.getByText('Page 3')).toBeTruthy();

    // The next question goes to that conversation with the filter.
    rerender({ selectedDocumentIds: ['a', 'b'] });
    bridge.reply('query_with_sources', answer({ answer: 'second' }));
    type(input, 'And next year?');
    fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(() => expect(screen.getByText('second')).toBeTruthy());
    expect(bridge.callsOf('query_with_sources')[1]).toEqual({
      query: 'And next year?',
      conversationId: 'c-new',
      maxChunks: 20,
      documentIds: ['a', 'b'],
    });
    expect(props.onConversationIdChange).toHaveBeenCalledTimes(1);
  });

  it('a failed question keeps the question, adds an error note and shows the banner', async () => {
    bridge.reply('query_with_sources', () => {
      throw 'Configuration error: LLM client not configured';
    });
    const { input } = setup();
    type(input, 'Hello?');
    fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(() => expect(screen.getByText('Error: Failed to get response')).toBeTruthy());
    expect(screen.getByText('Hello?')).toBeTruthy();
    expect(screen.getByText('Failed to get response. Please try again.')).toBeTruthy();

    // The banner goes when the next question starts.
    bridge.reply('query_with_sources', () => new Promise(() => undefined));
    type(input, 'Again');
    fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(() => expect(screen.queryByText('Failed to get response. Please try again.')).toBeNull());
  });

  it('shows an error object message when the bridge itself fails', async () => {
    bridge.restore();
    const { input } = setup();
    type(input, 'Hello?');
    fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(() => expect(screen.getByText('Error: The native bridge is not available')).toBeTruthy());
  });

  it('follows the chosen conversation and empties on a new chat', async () => {
    const stored: Message[] = [
      { id: 'm1', conversation_id: 'c1', role: 'user', content: 'Stored question', citations: [], created_at: '' },
      {
        id: 'm2',
        conversation_id: 'c1',
        role: 'assistant',
        content: 'Stored answer',
        citations: [cite({ timestamp: 125 })],
        created_at: '',
      },
    ];
    bridge.reply('get_conversation_messages', stored);
    const { rerender } = setup();
    expect(screen.getByText('Ready to assist')).toBeTruthy();
    rerender({ conversationId: 'c1' });
    await waitFor(() => expect(screen.getByText('Stored answer')).toBeTruthy());
    expect(screen.getByText('@2:05')).toBeTruthy();
    expect(bridge.callsOf('get_conversation_messages')).toEqual([{ conversationId: 'c1' }]);
    rerender({ conversationId: null });
    expect(screen.getByText('Ready to assist')).toBeTruthy();
    // From the cache at once the second time, then as stored now.
    bridge.reply('get_conversation_messages', [
      ...stored,
      { id: 'm3', conversation_id: 'c1', role: 'user', content: 'Later question', citations: [], created_at: '' },
    ]);
    rerender({ conversationId: 'c1' });
    expect(screen.getByText('Stored question')).toBeTruthy();
    await waitFor(() => expect(screen.getByText('Later question')).toBeTruthy());
  });

  it('shows every stored message of a conversation chosen again after more questions', async () => {
    const message = (n: number, role: Role, content: string): Message => ({
      id: `m${n}`,
      conversation_id: 'c-new',
      role,
      content,
      citations: [],
      created_at: '',
    });
    const first = [message(1, 'user', 'First question'), message(2, 'assistant', 'First answer')];
    bridge.reply('get_conversation_messages', first);
    bridge.reply('query_with_sources', answer({ answer: 'First answer' }));
    const { rerender, input } = setup();
    type(input, 'First question');
    fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(() => expect(screen.getByText('First answer')).toBeTruthy());
    // The parent adopts the id; the messages are read (and cached) now.
    rerender({ conversationId: 'c-new' });
    await waitFor(() => expect(bridge.callsOf('get_conversation_messages')).toHaveLength(1));
    await waitFor(() => expect(client.getQueryState(queryKeys.conversationMessages('c-new'))?.status).toBe('success'));

    bridge.reply('query_with_sources', answer({ answer: 'Second answer' }));
    type(input, 'Second question');
    fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(() => expect(screen.getByText('Second answer')).toBeTruthy());
    bridge.reply('get_conversation_messages', [
      ...first,
      message(3, 'user', 'Second question'),
      message(4, 'assistant', 'Second answer'),
    ]);

    rerender({ conversationId: null });
    expect(screen.queryByText('First answer')).toBeNull();
    rerender({ conversationId: 'c-new' });
    await waitFor(() => expect(screen.getByText('Second answer')).toBeTruthy());
    expect(document.querySelectorAll('[data-role]')).toHaveLength(4);
  });

  it('opens a conversation of 500 messages at its end, drawing only the messages near it', async () => {
    const stored: Message[] = Array.from({ length: 500 }, (_, i) => ({
      id: `m${i}`,
      conversation_id: 'c1',
      role: i % 2 ? 'assistant' : 'user',
      content: `Message number ${i}`,
      citations: i % 2 ? [cite({ page_number: i })] : [],
      created_at: '',
    }));
    bridge.reply('get_conversation_messages', stored);
    setup({ conversationId: 'c1' });
    await waitFor(() => expect(screen.getByText('Message number 499')).toBeTruthy());
    expect(screen.getByText('Message number 498')).toBeTruthy();
    expect(screen.queryByText('Message number 0')).toBeNull();
    expect(document.querySelectorAll('[data-role]').length).toBeLessThan(40);
    // The drawn answers keep their sources.
    expect(screen.getByText('Page 499')).toBeTruthy();
  });

  it('copies an answer with the attribution and marks it for 2 s', async () => {
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    bridge.reply('query_with_sources', answer({ answer: 'Copy me' }));
    const { input } = setup();
    type(input, 'q');
    fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(() => expect(screen.getByText('Copy me')).toBeTruthy());
    vi.useFakeTimers();
    await act(async () => {
      fireEvent.click(screen.getByTitle('Copy answer with attribution'));
    });
    expect(writeText).toHaveBeenCalledWith('Copy me\n\n— Generated with Tessaryn');
    expect(screen.getByText('Copied')).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2_000);
    });
    expect(screen.queryByText('Copied')).toBeNull();
  });
});

describe('ChatView moving between chats', () => {
  const msg = (conv: string, n: number, role: Role, content: string): Message => ({
    id: `${conv}-${n}`,
    conversation_id: conv,
    role,
    content,
    citations: [],
    created_at: '',
  });
  const storedOf: Record<string, Message[]> = {};

  // A question in flight, answered when the test says so.
  function pendingAnswer() {
    let finish: (r: RagResponse) => void = () => undefined;
    bridge.reply('query_with_sources', () => new Promise<RagResponse>((r) => (finish = r)));
    return (r: RagResponse) => act(async () => finish(r));
  }

  beforeEach(() => {
    storedOf.c1 = [msg('c1', 1, 'user', 'Apples?'), msg('c1', 2, 'assistant', 'Apples first')];
    storedOf.c2 = [msg('c2', 1, 'user', 'Berries?'), msg('c2', 2, 'assistant', 'Berries second')];
    bridge.reply(
      'get_conversation_messages',
      (a: Record<string, unknown>) => storedOf[a.conversationId as string] ?? [],
    );
  });

  it('keeps a late answer out of the conversation shown, which stays free for its own questions', async () => {
    const { props, rerender, input } = setup({ conversationId: 'c1' });
    await waitFor(() => expect(screen.getByText('Apples first')).toBeTruthy());
    const finish = pendingAnswer();
    type(input, 'Apples later?');
    fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(() => expect(screen.getByText('Searching and analyzing...')).toBeTruthy());

    rerender({ conversationId: 'c2' });
    await waitFor(() => expect(screen.getByText('Berries second')).toBeTruthy());
    expect(screen.queryByText('Apples later?')).toBeNull();
    expect(screen.queryByText('Searching and analyzing...')).toBeNull();
    type(input, 'More berries?');
    expect((screen.getByTitle('Send') as HTMLButtonElement).disabled).toBe(false);

    storedOf.c1 = [...storedOf.c1, msg('c1', 3, 'user', 'Apples later?'), msg('c1', 4, 'assistant', 'Late apples')];
    await finish(answer({ answer: 'Late apples', conversation_id: 'c1' }));
    expect(screen.queryByText('Late apples')).toBeNull();
    expect(document.querySelectorAll('[data-role]')).toHaveLength(2);
    expect(props.onConversationIdChange).not.toHaveBeenCalled();

    rerender({ conversationId: 'c1' });
    await waitFor(() => expect(screen.getByText('Late apples')).toBeTruthy());
    expect(document.querySelectorAll('[data-role]')).toHaveLength(4);
  });

  it('back in the conversation while its question runs: waits, then shows the answer as stored', async () => {
    const { rerender, input } = setup({ conversationId: 'c1' });
    await waitFor(() => expect(screen.getByText('Apples first')).toBeTruthy());
    const finish = pendingAnswer();
    type(input, 'Apples later?');
    fireEvent.keyDown(input, { key: 'Enter' });
    rerender({ conversationId: 'c2' });
    await waitFor(() => expect(screen.getByText('Berries second')).toBeTruthy());
    rerender({ conversationId: 'c1' });
    await waitFor(() => expect(screen.getByText('Searching and analyzing...')).toBeTruthy());
    type(input, 'Twice?');
    expect((screen.getByTitle('Send') as HTMLButtonElement).disabled).toBe(true);

    storedOf.c1 = [...storedOf.c1, msg('c1', 3, 'user', 'Apples later?'), msg('c1', 4, 'assistant', 'Late apples')];
    await finish(answer({ answer: 'Late apples', conversation_id: 'c1' }));
    await waitFor(() => expect(screen.getByText('Late apples')).toBeTruthy());
    expect(screen.getByText('Apples later?')).toBeTruthy();
    expect(screen.queryByText('Searching and analyzing...')).toBeNull();
    expect(document.querySelectorAll('[data-role]')).toHaveLength(4);
  });

  it('a first question answered after the chat moved on lists its conversation without making it current', async () => {
    client.setQueryData(queryKeys.conversations, []);
    const { props, rerender, input } = setup();
    const finish = pendingAnswer();
    type(input, 'Cherries?');
    fireEvent.keyDown(input, { key: 'Enter' });
    rerender({ conversationId: 'c2' });
    await waitFor(() => expect(screen.getByText('Berries second')).toBeTruthy());
    await finish(answer({ answer: 'Cherries last', conversation_id: 'c3' }));
    expect(props.onConversationIdChange).not.toHaveBeenCalled();
    expect(client.getQueryState(queryKeys.conversations)?.isInvalidated).toBe(true);
    expect(screen.queryByText('Cherries last')).toBeNull();
    expect(document.querySelectorAll('[data-role]')).toHaveLength(2);
  });
});

describe('CitationChip', () => {
  it.each([
    ['a timestamp wins over a page', cite({ timestamp: 0, page_number: 2 }), ['Budget 2024', '@0:00'], 'Page'],
    ['a page', cite({ page_number: 3 }), ['Budget 2024', '—', 'Page 3'], '@'],
    ['neither', cite({}), ['Budget 2024'], 'Page'],
  ])('%s', (_name, c, texts, absent) => {
    const onClick = vi.fn();
    const { container } = render(<CitationChip citation={c} onClick={onClick} />);
    const spans = [...container.querySelectorAll('span')].map((s) => s.textContent);
    expect(spans).toEqual(texts);
    expect(container.textContent).not.toContain(absent);
    fireEvent.click(container.querySelector('button')!);
    expect(onClick).toHaveBeenCalledTimes(1);
  });
});
