// The stand-in's GraphQL service: the schema of schema.graphql executed by graphql-js over
// one in-memory hall. Everything a test may change lives in the Cloud object, so a reset
// is a fresh Cloud.
import crypto from 'node:crypto';
import fs from 'node:fs';
import { buildSchema, GraphQLError } from 'graphql';

export const SCHEMA_SDL = fs.readFileSync(new URL('./schema.graphql', import.meta.url), 'utf8');

let builtSchema;
export function cloudSchema() {
  builtSchema ??= buildSchema(SCHEMA_SDL);
  return builtSchema;
}

const fail = (message) => {
  throw new GraphQLError(message);
};

const clone = (value) => structuredClone(value);

// A timestamp later than `previous`, so a change is always seen as one.
function laterThan(previous) {
  const now = Date.now();
  const floor = previous ? Date.parse(previous) + 1 : 0;
  return new Date(Math.max(now, Number.isNaN(floor) ? 0 : floor)).toISOString();
}

export class Cloud {
  constructor(hall) {
    this.hall = clone(hall);
    this.tokens = new Map(); // token -> account id
    this.syncModes = new Map(); // exam id -> {mode, accept}
    this.synced = {}; // exam id -> what SyncOfflineSessions stored
    this.bankDraws = 0;
    this.rootValue = this.#resolvers();
  }

  // --- controls ---

  changeExam({ id, questions, bumpQuestions, fields }) {
    const exam = this.hall.exams.find((e) => e.id === id);
    if (!exam) throw new Error(`no exam ${id}`);
    if (questions !== undefined) {
      if (!Array.isArray(questions) || questions.some((q) => !q || typeof q.id !== 'string')) {
        throw new Error('questions must be a list of objects with an id');
      }
      exam.questions = clone(questions);
    }
    if (bumpQuestions) {
      const n = exam.questions.length + 1;
      exam.questions.push({
        id: `${id}-added-${n}`,
        question: `Added question ${n}: which number comes after ${n}?`,
        type: 'objective',
        mark: 1,
        options: [{ label: String(n + 1), correct: true }, { label: String(n - 1) }],
      });
    }
    if (questions !== undefined || bumpQuestions) exam.questionsUpdatedAt = laterThan(exam.questionsUpdatedAt);
    if (fields !== undefined) {
      if (!fields || typeof fields !== 'object' || Array.isArray(fields)) throw new Error('fields must be an object');
      exam.overrides = { ...exam.overrides, ...clone(fields) };
    }
    const view = this.#examView(exam);
    return { id, questionIds: view.questionIds, questionsUpdatedAt: view.questionsUpdatedAt, questionCount: view.questionCount };
  }

  setSyncMode({ examId, mode, accept }) {
    if (typeof examId !== 'string') throw new Error('examId is required');
    if (!['refuse', 'partial', 'accept'].includes(mode)) throw new Error('mode must be refuse, partial or accept');
    if (accept !== undefined && !(Number.isInteger(accept) && accept >= 0)) throw new Error('accept must be a count');
    if (mode === 'accept') this.syncModes.delete(examId);
    else this.syncModes.set(examId, { mode, accept });
    return { examId, mode };
  }

  // --- reading the hall ---

  #account(context) {
    const id = this.tokens.get(context.token ?? '');
    const account = id && this.hall.accounts.find((a) => a.id === id);
    if (!account) fail('Unauthorized');
    return account;
  }

  #space(account, spaceId) {
    const space = account.spaceIds.includes(spaceId) && this.hall.spaces.find((s) => s.id === spaceId);
    if (!space) fail('Space not found');
    return space;
  }

  #classView(classId) {
    const group = this.hall.classGroups.find((g) => g.classes.some((c) => c.id === classId));
    if (!group) return { id: classId, name: '', classGroup: null };
    const cls = group.classes.find((c) => c.id === classId);
    return { id: cls.id, name: cls.name, classGroup: this.#groupView(group) };
  }

  #groupView(group) {
    return {
      id: group.id,
      name: group.name,
      classes: () => group.classes.map((c) => this.#classView(c.id)),
    };
  }

  #subjectView(subjectId) {
    const subject = this.hall.subjects.find((s) => s.id === subjectId);
    return subject ? { id: subject.id, name: subject.name } : null;
  }

  #examView(exam) {
    const classes = (exam.classIds ?? []).map((id) => this.#classView(id));
    const firstGroup = classes.find((c) => c.classGroup)?.classGroup;
    const questions = exam.questions.map((q) => {
      const section = q.section && (exam.sections ?? []).find((s) => s.id === q.section);
      return {
        ...q,
        questionId: q.questionId ?? q.id,
        options: q.options ?? [],
        questionSection: section ? { id: section.id, name: section.name ?? null, instruction: section.instruction ?? null } : null,
      };
    });
    return {
      ...exam,
      subject: this.#subjectView(exam.subjectId),
      classGroupId: firstGroup?.id ?? '',
      classes,
      questionCount: questions.length,
      questionIds: questions.map((q) => q.questionId),
      questions,
      ...exam.overrides,
    };
  }

  #students(spaceId, classIds) {
    return this.hall.students.filter((s) => s.spaceId === spaceId && (!classIds || classIds.includes(s.classId)));
  }

  #page(list, input) {
    const size = input.pageSize > 0 ? input.pageSize : 20;
    const page = input.page > 0 ? input.page : 1;
    return { data: list.slice((page - 1) * size, page * size), total: list.length };
  }

  #drawFromBank(account, subjectId, questionCount) {
    const subject = this.hall.subjects.find((s) => s.id === subjectId);
    const bank = this.hall.questionBanks.find((b) => b.subjectId === subjectId);
    if (!subject || !bank) fail(`No question bank for subject ${subjectId}`);
    this.#space(account, subject.spaceId);
    if (questionCount < 1) fail('questionCount must be at least 1');
    if (questionCount > bank.items.length) {
      fail(`The ${subject.name} question bank holds ${bank.items.length} questions; ${questionCount} were asked for`);
    }
    // Each draw starts where the last one ended, so two draws differ but a reset repeats them.
    this.bankDraws += 1;
    const draw = this.bankDraws;
    const start = ((draw - 1) * questionCount) % bank.items.length;
    const items = Array.from({ length: questionCount }, (_, k) => bank.items[(start + k) % bank.items.length]);
    const now = new Date();
    const day = (days) => new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate() + days, 8)).toISOString();
    const questions = items.map((item, k) => ({
      id: `qbq-${draw}-${k + 1}`,
      questionId: item.id,
      question: item.question,
      questionImage: item.questionImage ?? null,
      type: item.type,
      mark: item.mark ?? null,
      options: item.options ?? [],
      questionSection: null,
    }));
    const exam = {
      id: `qbx-${subjectId}-${draw}`,
      name: `${subject.name} — question bank (${questionCount} questions)`,
      startDate: day(0),
      endDate: day(7),
      duration: Math.max(10, Math.round(questionCount * 1.5)),
      totalMark: questions.reduce((sum, q) => sum + (q.mark ?? 0), 0),
      totalTheoryMark: 0,
      pin: null,
      hasPin: false,
      instruction: 'Questions drawn from the question bank. Answer all of them.',
      enabled: true,
      isOffline: true,
      showScoreOnSubmission: true,
      showCorrections: false,
      scoreNotification: false,
      strictMode: false,
      maxWarningCount: 3,
      showCalculator: false,
      shuffleCBTQuestions: true,
      subjectId,
      subject: { id: subject.id, name: subject.name },
      examGroupId: '',
      classGroupId: '',
      classes: [],
      questionCount,
      assets: { examTemplates: ['classic'] },
      questionsUpdatedAt: now.toISOString(),
      questionIds: questions.map((q) => q.questionId),
      questions,
    };
    return { exam, students: this.#students(subject.spaceId) };
  }

  #sync(account, input) {
    this.#space(account, input.spaceId);
    const exam = this.hall.exams.find(
      (e) => e.id === input.examId && e.spaceId === input.spaceId && e.examGroupId === input.examGroupId,
    );
    if (!exam) fail('Exam not found');
    const stray = input.examSessions.find((s) => s.examId !== input.examId);
    if (stray) fail(`Session ${stray.id} belongs to exam ${stray.examId}, not ${input.examId}`);
    const mode = this.syncModes.get(input.examId);
    if (mode?.mode === 'refuse') return { success: false, syncedSessions: 0 };
    const sent = input.examSessions;
    const taken = mode?.mode === 'partial' ? sent.slice(0, mode.accept ?? Math.max(0, sent.length - 1)) : sent;
    const store = (this.synced[input.examId] ??= { spaceId: input.spaceId, examGroupId: input.examGroupId, calls: 0, sessions: [], publicStudents: [] });
    store.calls += 1;
    const keep = (list, item) => {
      const at = list.findIndex((x) => x.id === item.id);
      if (at === -1) list.push(item);
      else list[at] = item;
    };
    for (const s of taken) keep(store.sessions, clone(s));
    for (const p of input.publicStudents ?? []) keep(store.publicStudents, clone(p));
    return { success: true, syncedSessions: taken.length };
  }

  #resolvers() {
    return {
      loginUser: ({ input }) => {
        const who = input.identifier.trim().toLowerCase();
        const account = this.hall.accounts.find((a) => a.email.toLowerCase() === who || a.username.toLowerCase() === who);
        if (!account || account.password !== input.password) fail('Invalid credentials');
        const token = crypto.randomBytes(24).toString('base64url');
        this.tokens.set(token, account.id);
        return { token, isVerified: account.isVerified };
      },
      getUser: (_, context) => {
        const a = this.#account(context);
        return { id: a.id, email: a.email, firstName: a.firstName, lastName: a.lastName, defaultSpace: a.defaultSpace };
      },
      getUserSpaces: (_, context) => {
        const account = this.#account(context);
        return this.hall.spaces.filter((s) => account.spaceIds.includes(s.id));
      },
      getClassGroups: ({ spaceId }, context) => {
        this.#space(this.#account(context), spaceId);
        return this.hall.classGroups.filter((g) => g.spaceId === spaceId).map((g) => this.#groupView(g));
      },
      getExamGroups: ({ input }, context) => {
        this.#space(this.#account(context), input.spaceId);
        const inClassGroups = (group) => {
          if (!input.classGroupId?.length) return true;
          return this.hall.exams.some(
            (e) => e.examGroupId === group.id && (e.classIds ?? []).some((c) => input.classGroupId.includes(this.#classView(c).classGroup?.id)),
          );
        };
        const groups = this.hall.examGroups.filter(
          (g) =>
            g.spaceId === input.spaceId &&
            (!input.sessionId || g.sessionId === input.sessionId) &&
            (!input.termId || g.termId === input.termId) &&
            inClassGroups(g),
        );
        return this.#page(groups, input);
      },
      getExams: ({ input }, context) => {
        this.#space(this.#account(context), input.spaceId);
        const exams = this.hall.exams.filter(
          (e) =>
            e.spaceId === input.spaceId &&
            e.examGroupId === input.examGroupId &&
            (input.isOffline === undefined || input.isOffline === null || e.isOffline === input.isOffline),
        );
        return this.#page(exams.map((e) => this.#examView(e)), input);
      },
      downloadOfflineExam: ({ input }, context) => {
        this.#space(this.#account(context), input.spaceId);
        const exam = this.hall.exams.find(
          (e) => e.id === input.id && e.spaceId === input.spaceId && e.examGroupId === input.examGroupId,
        );
        if (!exam) fail('Exam not found');
        if (!exam.isOffline) fail('This exam is not available offline');
        return { exam: this.#examView(exam), eligibleStudents: this.#students(exam.spaceId, exam.classIds) };
      },
      getOfflineExamFromQuestionBank: ({ subjectId, questionCount }, context) =>
        this.#drawFromBank(this.#account(context), subjectId, questionCount),
      syncOfflineSessions: ({ input }, context) => this.#sync(this.#account(context), input),
    };
  }
}
