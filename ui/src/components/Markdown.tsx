import ReactMarkdown, { type Components } from 'react-markdown';
import rehypeSanitize from 'rehype-sanitize';
import { openUrl } from '../lib/bridge';

interface HastNode {
  type: string;
  value?: string;
  children?: HastNode[];
}

// Raw HTML in an answer is shown as the text it is: without this the
// renderer drops it ("Hello <b>bold</b>" would read "Hello bold").
export function rehypeRawAsText() {
  const walk = (node: HastNode) => {
    if (!node.children) return;
    for (const child of node.children) {
      if (child.type === 'raw') child.type = 'text';
      else walk(child);
    }
  };
  return (tree: HastNode) => walk(tree);
}

// Links never navigate the page: web and mail addresses open in the
// person's browser, anything else does nothing.
export function openAnswerLink(href: string | undefined) {
  if (!href || !/^(https?|mailto):/i.test(href)) return;
  openUrl(href).catch((e) => console.error('Failed to open link:', e));
}

const components: Components = {
  h1: ({ node: _n, ...p }) => <h1 className="mb-2 text-xl font-bold" {...p} />,
  h2: ({ node: _n, ...p }) => <h2 className="mb-2 text-lg font-bold" {...p} />,
  h3: ({ node: _n, ...p }) => <h3 className="mb-2 text-base font-bold" {...p} />,
  p: ({ node: _n, ...p }) => <p className="mb-3" {...p} />,
  ul: ({ node: _n, ...p }) => <ul className="mb-3 list-disc pl-5" {...p} />,
  ol: ({ node: _n, ...p }) => <ol className="mb-3 list-decimal pl-5" {...p} />,
  code: ({ node: _n, className, ...p }) =>
    className && /\blanguage-/.test(className) ? (
      <code className={className} {...p} />
    ) : (
      <code className="rounded bg-slate-800 px-1" {...p} />
    ),
  pre: ({ node: _n, ...p }) => <pre className="mb-3 overflow-x-auto rounded bg-slate-800 p-3" {...p} />,
  strong: ({ node: _n, ...p }) => <strong className="font-bold" {...p} />,
  em: ({ node: _n, ...p }) => <em className="italic" {...p} />,
  a: ({ node: _n, href, ...p }) => (
    <a
      href={href}
      {...p}
      onClick={(e) => {
        e.preventDefault();
        openAnswerLink(href);
      }}
    />
  ),
};

// CommonMark only, sanitised with the default safe schema.
export function Markdown({ text }: { text: string }) {
  return (
    <div className="prose prose-invert prose-sm max-w-none">
      <ReactMarkdown rehypePlugins={[rehypeRawAsText, rehypeSanitize]} components={components}>
        {text}
      </ReactMarkdown>
    </div>
  );
}
