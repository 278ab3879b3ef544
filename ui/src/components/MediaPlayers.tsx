import { useEffect, useRef, useState, type MouseEvent, type RefObject } from 'react';
import { Maximize, Music, Pause, Play, SkipBack, SkipForward, Volume2, VolumeX } from 'lucide-react';
import { fileUrl } from '../lib/bridge';
import { format_media_time } from '../lib/format';

export interface MediaPlayerProps {
  filePath: string;
  currentTime?: number;
  onTimeUpdate?: (seconds: number) => void;
}

export interface AudioPlayerProps extends MediaPlayerProps {
  title?: string;
}

interface Variant {
  kind: 'video' | 'audio';
  step: number;
  speeds: readonly number[];
}

const VIDEO: Variant = { kind: 'video', step: 10, speeds: [0.5, 1, 1.5, 2] };
const AUDIO: Variant = { kind: 'audio', step: 15, speeds: [0.5, 0.75, 1, 1.25, 1.5, 2] };

function clamp(v: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, v));
}

// The next speed after `rate`, wrapping; a rate not in the list goes to the first.
export function nextRate(speeds: readonly number[], rate: number): number {
  const i = speeds.indexOf(rate);
  return i < 0 ? speeds[0] : speeds[(i + 1) % speeds.length];
}

// The state and controls both players share.
function useMediaPlayer<E extends HTMLMediaElement>(variant: Variant, props: MediaPlayerProps) {
  const { currentTime, onTimeUpdate } = props;
  const mediaRef = useRef<E>(null);
  const barRef = useRef<HTMLDivElement>(null);
  const [playing, setPlaying] = useState(false);
  const [muted, setMuted] = useState(false);
  const [duration, setDuration] = useState(0);
  const [position, setPosition] = useState(0);
  const [rate, setRate] = useState(1);
  const [ready, setReady] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const label = variant.kind === 'video' ? 'Video' : 'Audio';

  // The cited time, as soon as the metadata is known and again when it changes.
  useEffect(() => {
    const media = mediaRef.current;
    if (currentTime === undefined || !ready || !media) return;
    media.currentTime = currentTime;
    setPosition(currentTime);
  }, [currentTime, ready]);

  const togglePlay = () => {
    const media = mediaRef.current;
    if (!media) return;
    if (playing) {
      media.pause();
      setPlaying(false);
      return;
    }
    const refused = (reason: unknown) => {
      console.warn(`${label} play failed:`, reason);
      setError(`Failed to play ${variant.kind}. This may be due to browser autoplay restrictions.`);
    };
    // Called inside the click itself: the web view plays only from a gesture.
    let started: Promise<void> | undefined;
    try {
      started = media.play();
    } catch (reason) {
      refused(reason);
      return;
    }
    Promise.resolve(started).then(() => setPlaying(true), refused);
  };

  const toggleMute = () => {
    const media = mediaRef.current;
    if (!media) return;
    media.muted = !muted;
    setMuted(!muted);
  };

  const seek = (e: MouseEvent<HTMLDivElement>) => {
    const media = mediaRef.current;
    const bar = barRef.current;
    if (!media || !bar) return;
    const rect = bar.getBoundingClientRect();
    if (rect.width === 0 || duration === 0) return;
    const share = clamp((e.clientX - rect.left) / rect.width, 0, 1);
    const target = share * duration;
    if (!Number.isFinite(target)) return;
    media.currentTime = target;
    setPosition(target);
  };

  const skip = (sign: 1 | -1) => {
    const media = mediaRef.current;
    if (!media) return;
    media.currentTime = clamp(media.currentTime + sign * variant.step, 0, duration);
  };

  const cycleRate = () => {
    const media = mediaRef.current;
    const next = nextRate(variant.speeds, rate);
    if (media) media.playbackRate = next;
    setRate(next);
  };

  const share = duration > 0 ? position / duration : NaN;
  const fill = Number.isFinite(share) ? `${share * 100}%` : '0%';

  const mediaProps = {
    ref: mediaRef as RefObject<E>,
    src: fileUrl(props.filePath),
    preload: 'metadata' as const,
    onLoadedMetadata: () => {
      const media = mediaRef.current;
      if (!media) return;
      setDuration(media.duration);
      setReady(true);
      setError(null);
    },
    onTimeUpdate: () => {
      const media = mediaRef.current;
      if (!media) return;
      setPosition(media.currentTime);
      onTimeUpdate?.(media.currentTime);
    },
    onPlay: () => setPlaying(true),
    onPause: () => setPlaying(false),
    onError: () => setError(`Failed to load ${variant.kind}. The file may be corrupted or unsupported.`),
  };

  return {
    step: variant.step,
    mediaRef,
    barRef,
    mediaProps,
    playing,
    muted,
    setMuted,
    duration,
    position,
    rate,
    ready,
    error,
    fill,
    timeLabel: `${format_media_time(position)} / ${format_media_time(duration)}`,
    togglePlay,
    toggleMute,
    seek,
    skip,
    cycleRate,
  };
}

function ErrorView({ text }: { text: string }) {
  return (
    <div className="flex h-full items-center justify-center bg-slate-900 p-6 text-center text-sm text-red-400">
      {text}
    </div>
  );
}

function Ring({ className }: { className: string }) {
  return <div className={`animate-spin rounded-full border-2 border-blue-500/30 border-t-blue-500 ${className}`} />;
}

const controlButton = 'rounded-lg p-1.5 text-slate-300 transition-colors hover:bg-white/10 hover:text-white';
// The bar's row of buttons: in a panel too narrow for both groups the right
// one moves under the left rather than out of the panel.
const controlRow = 'flex flex-wrap items-center justify-between gap-x-2 gap-y-1';
const rightControls = 'ml-auto flex min-w-0 items-center';

type Player = ReturnType<typeof useMediaPlayer>;

function ProgressBar({ player, track, fill, knob }: { player: Player; track: string; fill: string; knob: string }) {
  return (
    <div
      ref={player.barRef}
      data-testid="progress"
      className={`group relative cursor-pointer rounded-full bg-white/10 ${track}`}
      onClick={player.seek}
    >
      <div
        data-testid="progress-fill"
        className={`relative h-full rounded-full ${fill}`}
        style={{ width: player.fill }}
      >
        <div className={`absolute top-1/2 hidden -translate-y-1/2 rounded-full bg-white group-hover:block ${knob}`} />
      </div>
    </div>
  );
}

function SkipButton({ player, sign }: { player: Player; sign: 1 | -1 }) {
  const title = `Skip ${sign < 0 ? 'back' : 'forward'} ${player.step}s`;
  return (
    <button type="button" className={controlButton} title={title} onClick={() => player.skip(sign)}>
      {sign < 0 ? <SkipBack size={16} /> : <SkipForward size={16} />}
    </button>
  );
}

function SpeedButton({ player, active }: { player: Player; active: string }) {
  return (
    <button
      type="button"
      aria-label="Speed"
      className={`rounded-md px-2 py-0.5 text-xs font-medium ${
        player.rate !== 1 ? `${active} text-white` : 'bg-white/10 text-slate-300'
      }`}
      onClick={player.cycleRate}
    >
      {player.rate}x
    </button>
  );
}

export function VideoPlayer(props: MediaPlayerProps) {
  const p = useMediaPlayer<HTMLVideoElement>(VIDEO, props);
  if (p.error) return <ErrorView text={p.error} />;

  const fullScreen = () => {
    const fail = (reason: unknown) => console.warn('Fullscreen request failed:', reason);
    try {
      if (document.fullscreenElement) document.exitFullscreen().catch(fail);
      else p.mediaRef.current?.requestFullscreen().catch(fail);
    } catch (reason) {
      fail(reason);
    }
  };

  return (
    <div className="flex h-full flex-col bg-black">
      <div className="relative flex min-h-0 flex-1 items-center justify-center">
        <video {...p.mediaProps} className="max-h-full max-w-full" onClick={p.togglePlay} />
        {!p.ready && (
          <div className="absolute inset-0 flex items-center justify-center bg-black/50">
            <Ring className="h-10 w-10" />
          </div>
        )}
      </div>
      <div data-testid="media-controls" className="border-t border-white/10 bg-slate-900/80 px-4 py-2 backdrop-blur">
        <ProgressBar
          player={p}
          track="mb-2 h-1.5"
          fill="bg-gradient-to-r from-cyan-600 to-cyan-800"
          knob="-right-1.5 h-3 w-3"
        />
        <div className={controlRow}>
          <div className="flex items-center gap-1">
            <SkipButton player={p} sign={-1} />
            <button
              type="button"
              aria-label={p.playing ? 'Pause' : 'Play'}
              className={controlButton}
              onClick={p.togglePlay}
            >
              {p.playing ? <Pause size={20} /> : <Play size={20} />}
            </button>
            <SkipButton player={p} sign={1} />
            <span data-testid="media-time" className="ml-2 whitespace-nowrap text-xs tabular-nums text-slate-300">
              {p.timeLabel}
            </span>
          </div>
          <div className={`${rightControls} gap-1`}>
            <SpeedButton player={p} active="bg-gradient-to-r from-cyan-500 to-blue-600" />
            <button
              type="button"
              aria-label={p.muted ? 'Unmute' : 'Mute'}
              className={controlButton}
              onClick={p.toggleMute}
            >
              {p.muted ? <VolumeX size={16} /> : <Volume2 size={16} />}
            </button>
            <button type="button" aria-label="Full screen" className={controlButton} onClick={fullScreen}>
              <Maximize size={16} />
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}

export function AudioPlayer(props: AudioPlayerProps) {
  const p = useMediaPlayer<HTMLAudioElement>(AUDIO, props);
  const [volume, setVolume] = useState(1);
  if (p.error) return <ErrorView text={p.error} />;

  const changeVolume = (v: number) => {
    const media = p.mediaRef.current;
    if (!media) return;
    media.volume = v;
    setVolume(v);
    if (v === 0) {
      p.setMuted(true);
    } else if (p.muted) {
      media.muted = false;
      p.setMuted(false);
    }
  };
  const silent = p.muted || volume === 0;

  return (
    <div className="flex h-full flex-col bg-gradient-to-br from-slate-900 via-slate-950 to-black">
      <audio {...p.mediaProps} />
      <div className="flex min-h-0 flex-1 flex-col items-center justify-center gap-3 p-6">
        <div className="flex h-32 w-32 items-center justify-center rounded-3xl bg-gradient-to-br from-purple-500 to-purple-800 shadow-xl">
          <Music size={56} className="text-white" />
        </div>
        {props.title && <p className="max-w-full truncate text-sm font-medium text-slate-100">{props.title}</p>}
        <p data-testid="media-time" className="whitespace-nowrap text-xs tabular-nums text-slate-400">
          {p.timeLabel}
        </p>
        {!p.ready && <Ring className="h-5 w-5" />}
      </div>
      <div data-testid="media-controls" className="border-t border-white/10 bg-slate-900/80 px-4 py-3 backdrop-blur">
        <ProgressBar
          player={p}
          track="mb-3 h-2"
          fill="bg-gradient-to-r from-purple-500 to-blue-500"
          knob="-right-2 h-4 w-4 shadow-lg"
        />
        <div className={controlRow}>
          <div className="flex items-center gap-2">
            <SkipButton player={p} sign={-1} />
            <button
              type="button"
              aria-label={p.playing ? 'Pause' : 'Play'}
              className="flex h-10 w-10 items-center justify-center rounded-full bg-gradient-to-br from-purple-500 to-purple-700 text-white shadow-lg"
              onClick={p.togglePlay}
            >
              {p.playing ? <Pause size={18} /> : <Play size={18} />}
            </button>
            <SkipButton player={p} sign={1} />
          </div>
          <div className={`${rightControls} gap-2`}>
            <SpeedButton player={p} active="bg-purple-600" />
            <button
              type="button"
              aria-label={silent ? 'Unmute' : 'Mute'}
              className={controlButton}
              onClick={p.toggleMute}
            >
              {silent ? <VolumeX size={16} /> : <Volume2 size={16} />}
            </button>
            <input
              type="range"
              aria-label="Volume"
              min={0}
              max={1}
              step={0.1}
              value={p.muted ? 0 : volume}
              onChange={(e) => changeVolume(parseFloat(e.target.value))}
              className="h-1 w-20 min-w-0 cursor-pointer appearance-none rounded-full bg-white/20 [&::-webkit-slider-thumb]:h-3 [&::-webkit-slider-thumb]:w-3 [&::-webkit-slider-thumb]:appearance-none [&::-webkit-slider-thumb]:rounded-full [&::-webkit-slider-thumb]:bg-white"
            />
          </div>
        </div>
      </div>
    </div>
  );
}
