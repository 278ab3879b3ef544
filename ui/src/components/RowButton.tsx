import type { ReactNode } from 'react';

// A small button inside a clickable row: the click stays with the button.
export function RowButton({
  title,
  onClick,
  danger = false,
  className = '',
  children,
}: {
  title: string;
  onClick: () => void;
  danger?: boolean;
  className?: string;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      title={title}
      onClick={(e) => {
        e.stopPropagation();
        onClick();
      }}
      className={`shrink-0 rounded p-1 text-slate-400 hover:bg-slate-600 ${danger ? 'hover:text-red-400' : 'hover:text-white'} ${className}`}
    >
      {children}
    </button>
  );
}
