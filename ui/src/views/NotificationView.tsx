import { useCallback, useEffect, useLayoutEffect, useRef, useState, type MouseEvent } from 'react';
import { FileText, Image as ImageIcon, RefreshCw, X, Zap } from 'lucide-react';
import { commands } from '../lib/api';
import { currentWindow } from '../lib/bridge';
import type { NotificationContent } from '../lib/types';

export const CARD_WIDTH = 340;
export const WINDOW_MARGIN = 16;
export const AUTO_CLOSE_MS = 5_000;
export const CLOSE_FADE_MS = 200;
const MAX_TAGS = 3;
const TAG_CHARS = 20;

// The pop-up's own frame: only the card shows, and its slide and countdown
// animations take precedence over the theme's.
const POPUP_STYLE = `
@keyframes popup-slide-in {
  from { opacity: 0; transform: translateX(100%); }
  to { opacity: 1; transform: translateX(0); }
}
@keyframes popup-slide-out {
  from { opacity: 1; transform: translateX(0); }
  to { opacity: 0; transform: translateX(100%); }
}
@keyframes popup-shrink {
  from { width: 100%; }
  to { width: 0%; }
}
.popup-slide-in { animation: popup-slide-in 0.3s ease-out forwards; }
.popup-slide-out { animation: popup-slide-out 0.2s ease-in forwards; }
.popup-shrink { animation: popup-shrink ${AUTO_CLOSE_MS}ms linear forwards; }
`;

function tagText(title: string): string {
  const chars = Array.from(title);
  return chars.length > TAG_CHARS ? `${chars.slice(0, TAG_CHARS).join('')}...` : title;
}

function describe(c: NotificationContent) {
  const related = c.relatedDocuments ?? [];
  if (related.length >= 1) {
    return {
      icon: <Zap size={16} className="text-cyan-400" />,
      heading: `${related.length} ${related.length === 1 ? 'Match' : 'Matches'} Found`,
      subtitle: c.title,
    };
  }
  if (c.title === 'Processing Screenshot') {
    return {
      icon: <RefreshCw size={16} className="animate-spin text-cyan-400" data-testid="spinning-arrows" />,
      heading: c.title,
      subtitle: c.message,
    };
  }
  return { icon: <ImageIcon size={16} className="text-cyan-400" />, heading: c.title, subtitle: c.message };
}

// The pop-up window's page: one card, fitted to its window, gone after five
// seconds or on a click that brings the main window forward.
export function NotificationView() {
  const [content, setContent] = useState<NotificationContent | null>(null);
  const [shown, setShown] = useState(false);
  const [closing, setClosing] = useState(false);
  const cardRef = useRef<HTMLDivElement>(null);
  // The content is handed out once: one request per page, whatever the
  // effects do.
  const request = useRef<Promise<NotificationContent> | null>(null);
  const closed = useRef(false);
  // Where the screen cannot blend a transparent window the native side
  // leaves it hidden: the card is drawn in place on the page's own opaque
  // frame, without the slide, and the window shown once it is.
  const [opaque] = useState(() => document.visibilityState === 'hidden');
  const showWindow = useCallback(() => {
    if (!opaque) return;
    currentWindow()
      .show()
      .catch((e) => console.error('Failed to show notification window:', e));
  }, [opaque]);

  const close = useCallback(() => {
    if (closed.current) return;
    closed.current = true;
    setClosing(true);
    window.setTimeout(() => {
      currentWindow()
        .close()
        .catch((e) => console.error('Failed to close notification window:', e));
    }, CLOSE_FADE_MS);
  }, []);

  useLayoutEffect(() => {
    if (opaque) return;
    for (const el of [document.documentElement, document.body, document.getElementById('root')]) {
      if (el) el.style.background = 'transparent';
    }
  }, [opaque]);

  useEffect(() => {
    request.current ??= commands.notificationWindowReady();
    let live = true;
    let timer: number | undefined;
    request.current.then(
      (c) => {
        if (!live) return;
        setContent(c);
        setShown(true);
        timer = window.setTimeout(close, AUTO_CLOSE_MS);
      },
      (e) => {
        if (!live) return;
        console.error('Failed to get notification data:', e);
        showWindow();
        // Without content it still goes: a reload (which finds its content
        // already taken) would otherwise leave the window for good.
        timer = window.setTimeout(close, AUTO_CLOSE_MS);
      },
    );
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, [close, showWindow]);

  // Window to card: sizes are logical pixels both ways, so nothing is scaled.
  useEffect(() => {
    if (!content) return;
    let cancelled = false;
    const fit = () => {
      const card = cardRef.current;
      if (cancelled || !card) return;
      const width = CARD_WIDTH + WINDOW_MARGIN;
      const height = Math.ceil(card.getBoundingClientRect().height) + WINDOW_MARGIN;
      void (async () => {
        try {
          const win = currentWindow();
          const pos = await win.outerPosition();
          const size = await win.outerSize();
          await win.setSize({ width, height });
          const growth = height - size.height;
          // Grows upwards: the bottom edge stays where the native side put it.
          if (growth !== 0) await win.setPosition({ x: pos.x, y: pos.y - growth });
        } catch (e) {
          console.error('Failed to resize window:', e);
        }
        showWindow();
      })();
    };
    // A hidden page gets no animation frames: its card is measured at once.
    if (opaque) {
      fit();
      return () => {
        cancelled = true;
      };
    }
    const frame = requestAnimationFrame(fit);
    return () => {
      cancelled = true;
      cancelAnimationFrame(frame);
    };
  }, [content, opaque, showWindow]);

  const onCardClick = async () => {
    const ids = [
      ...(content?.documentId ? [content.documentId] : []),
      ...(content?.relatedDocuments ?? []).map((d) => d.id),
    ];
    try {
      await commands.focusMainWindowWithHighlights(ids);
    } catch {
      await commands.focusMainWindow().catch(() => undefined);
    }
    close();
  };

  const onCloseClick = (e: MouseEvent) => {
    e.stopPropagation();
    close();
  };

  const related = content?.relatedDocuments ?? [];
  const info = content ? describe(content) : null;
  const animation = closing ? 'popup-slide-out' : shown && !opaque ? 'popup-slide-in' : '';

  return (
    <>
      <style>{POPUP_STYLE}</style>
      <div
        ref={cardRef}
        data-testid="notification-card"
        className={`m-2 cursor-pointer overflow-hidden rounded-xl bg-slate-800 shadow-2xl ${animation}`}
        style={{ width: CARD_WIDTH }}
        onClick={onCardClick}
      >
        <div className="flex items-center justify-between border-b border-slate-700/50 bg-slate-900/50 px-4 py-2">
          <div className="flex items-center gap-2">
            <div className="flex h-4 w-4 items-center justify-center rounded bg-gradient-to-br from-cyan-400 to-blue-500">
              <FileText size={10} className="text-white" />
            </div>
            <span className="text-xs font-medium tracking-wider text-slate-400">Tessaryn</span>
          </div>
          <button
            type="button"
            aria-label="Close"
            className="text-slate-500 transition-colors hover:text-slate-300"
            onClick={onCloseClick}
          >
            <X size={14} strokeWidth={1.5} />
          </button>
        </div>

        <div className="px-4 py-3">
          {!content || !info ? (
            <div className="flex items-center gap-3">
              <div className="h-4 w-4 animate-pulse rounded bg-gradient-to-br from-cyan-400 to-blue-500" />
              <span className="text-sm text-slate-400">Loading...</span>
            </div>
          ) : (
            <>
              <div className="flex items-center gap-3">
                <div className="flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-cyan-500/20">
                  {info.icon}
                </div>
                <div className="min-w-0 flex-1">
                  <p className="truncate text-sm font-semibold text-white">{info.heading}</p>
                  <p className="truncate text-xs text-slate-400">{info.subtitle}</p>
                </div>
              </div>
              {related.length > 0 && (
                <div className="mt-3 border-t border-slate-700/50 pt-2">
                  <p className="mb-1.5 text-[11px] text-slate-500">Similar to:</p>
                  <div className="flex flex-wrap gap-1.5">
                    {related.slice(0, MAX_TAGS).map((d, i) => (
                      <span
                        key={i}
                        data-testid="related-tag"
                        className="rounded-md bg-slate-700 px-2 py-0.5 text-[11px] text-slate-200"
                      >
                        {tagText(d.title)}
                      </span>
                    ))}
                    {related.length > MAX_TAGS && (
                      <span data-testid="related-more" className="rounded-md px-2 py-0.5 text-[11px] text-slate-500">
                        +{related.length - MAX_TAGS} more
                      </span>
                    )}
                  </div>
                </div>
              )}
            </>
          )}
        </div>

        <div className="h-1 bg-slate-700">
          <div className="popup-shrink h-full bg-gradient-to-r from-cyan-500 to-blue-500" />
        </div>
      </div>
    </>
  );
}
