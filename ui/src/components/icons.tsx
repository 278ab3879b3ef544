import { Camera, FileText, Film, Image, LoaderCircle, Music, type LucideProps } from 'lucide-react';
import type { DocumentType } from '../lib/types';

// A ring around a dot, on the 24-unit grid.
export function BrandMark({ size = 20, className }: { size?: number; className?: string }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" className={className} aria-hidden="true">
      <circle cx="12" cy="12" r="9.5" fill="none" stroke="currentColor" strokeWidth="2" />
      <circle cx="12" cy="12" r="3.5" fill="currentColor" />
    </svg>
  );
}

// A page with a folded corner and "PDF" low on it.
export function PdfIcon({ size = 16, className }: LucideProps) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="2"
      strokeLinecap="round"
      strokeLinejoin="round"
      className={className}
      aria-hidden="true"
    >
      <path d="M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8z" />
      <path d="M14 2v6h6" />
      <text
        x="12"
        y="18"
        textAnchor="middle"
        fontSize="6"
        fontWeight="bold"
        fontFamily="system-ui, sans-serif"
        fill="currentColor"
        stroke="none"
      >
        PDF
      </text>
    </svg>
  );
}

export function TypeIcon({
  type,
  size = 16,
  className,
}: {
  type: DocumentType | undefined;
  size?: number;
  className?: string;
}) {
  switch (type) {
    case 'pdf':
      return <PdfIcon size={size} className={className} />;
    case 'video':
      return <Film size={size} className={className} />;
    case 'audio':
      return <Music size={size} className={className} />;
    case 'image':
      return <Image size={size} className={className} />;
    case 'screenshot':
      return <Camera size={size} className={className} />;
    default:
      return <FileText size={size} className={className} />;
  }
}

export function Spinner({ size = 16, className = '' }: { size?: number; className?: string }) {
  return <LoaderCircle size={size} className={`animate-spin ${className}`} aria-hidden="true" />;
}
