// Shapes of the host's replies, as far as the application reads them.

export type QuestionType =
  | "objective"
  | "theory"
  | "subjective"
  | "puzzle"
  | "pin_on_image"
  | "slider"
  | "categorize"
  | "match"
  | "true_or_false"
  | "poll";

export interface Option {
  label: string;
  correct?: boolean;
  image?: string;
}

export interface Question {
  id: string;
  questionId: string;
  question: string;
  questionImage?: string;
  type: QuestionType | string;
  options: Option[];
  mark?: number;
  questionSectionId?: string;
  questionSectionName?: string;
  questionSectionInstruction?: string;
}

export interface Exam {
  id: string;
  name: string;
  startDate: string;
  endDate: string;
  duration: number;
  totalMark: number;
  hasPin: boolean;
  instruction?: string;
  enabled: boolean;
  showScoreOnSubmission: boolean;
  strictMode: boolean;
  maxWarningCount?: number;
  subject?: { id: string; name: string };
  questionCount: number;
  questions: Question[];
}

export interface Student {
  id: string;
  email?: string;
  username: string;
  firstName: string;
  lastName: string;
  classId?: string;
  className?: string;
  isPublic: boolean;
  approved: boolean;
  profileImageUrl?: string;
}

export interface Health {
  ok: boolean;
  hallId: string;
  hostTime: string;
  uptimeSecs: number;
  version: string;
}

export interface Hall {
  hallId: string;
  message: string | null;
  open: boolean;
  publicSignup: boolean;
}

export interface SignInReply {
  token: string;
  student: Student;
}

export interface SavedAnswer {
  questionId: string;
  answer: string;
  resources?: string[];
}

export interface StartReply {
  sessionId: string;
  exam: Exam;
  hostTime?: string;
  remainingSecs: number;
  answers: SavedAnswer[];
  isResume: boolean;
}

export interface AutosaveReply {
  ok: boolean;
  answered: number;
  remainingSecs: number;
  timeUp: boolean;
}

export interface SubmitReply {
  status: string;
  score: number | null;
  totalMark: number;
  showCorrections: boolean;
}
