package com.ardenwick.tolbry;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotSame;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertSame;
import static org.junit.Assert.assertThrows;
import static org.junit.Assert.assertTrue;

import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.Executor;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.ForkJoinPool;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.TimeUnit;
import java.util.function.Supplier;
import java.util.jar.JarOutputStream;
import java.util.stream.IntStream;
import java.util.zip.ZipEntry;
import org.junit.After;
import org.junit.AfterClass;
import org.junit.Before;
import org.junit.BeforeClass;
import org.junit.ClassRule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;

/**
 * ServiceExecutors in a plain VM: a loader over a scratch jar with one resource
 * plays the service's loader. The shared pool's threads do not see the resource;
 * everything ServiceExecutors returns does, on the thread it runs on, and puts the
 * thread's loader back afterwards.
 */
public class ServiceExecutorsTest {
  private static final String RESOURCE = "executors-test/marker.txt";

  @ClassRule public static final TemporaryFolder FOLDER = new TemporaryFolder();

  private static URLClassLoader service;   // sees RESOURCE
  private static URLClassLoader elsewhere; // another loader that does not
  private ClassLoader saved;

  @BeforeClass
  public static void makeTheServiceLoader() throws IOException {
    File jar = FOLDER.newFile("scratch.jar");
    try (OutputStream file = new FileOutputStream(jar);
        JarOutputStream out = new JarOutputStream(file)) {
      out.putNextEntry(new ZipEntry(RESOURCE));
      out.write("here".getBytes(StandardCharsets.UTF_8));
      out.closeEntry();
    }
    service = new URLClassLoader(new URL[] {jar.toURI().toURL()});
    elsewhere = new URLClassLoader(new URL[] {FOLDER.getRoot().toURI().toURL()});
    assertTrue(service.getResource(RESOURCE) != null);
    assertNull(elsewhere.getResource(RESOURCE));
    assertNull(ClassLoader.getSystemClassLoader().getResource(RESOURCE));
  }

  @AfterClass
  public static void closeTheLoaders() throws IOException {
    service.close();
    elsewhere.close();
  }

  @Before
  public void saveTheContextLoader() {
    saved = Thread.currentThread().getContextClassLoader();
  }

  @After
  public void restoreTheContextLoader() {
    Thread.currentThread().setContextClassLoader(saved);
  }

  /** What a task saw of its thread. */
  record Seen(Thread thread, ClassLoader loader, boolean resource) {}

  private static Seen look() {
    Thread thread = Thread.currentThread();
    ClassLoader loader = thread.getContextClassLoader();
    return new Seen(thread, loader, loader != null && loader.getResource(RESOURCE) != null);
  }

  private static void setContextLoader(ClassLoader loader) {
    Thread.currentThread().setContextClassLoader(loader);
  }

  @Test
  public void theSharedPoolFindsTheResourceOnlyWhenWrapped() throws Exception {
    setContextLoader(service);
    assertTrue("the calling thread itself sees it", look().resource());

    Seen plain = CompletableFuture.supplyAsync(ServiceExecutorsTest::look,
        ForkJoinPool.commonPool()::execute).get(10, TimeUnit.SECONDS);
    assertFalse("a thread of the shared pool has the system loader", plain.resource());
    assertSame(ClassLoader.getSystemClassLoader(), plain.loader());

    Seen wrapped = CompletableFuture.supplyAsync(ServiceExecutorsTest::look,
        ServiceExecutors.wrap(ForkJoinPool.commonPool())).get(10, TimeUnit.SECONDS);
    assertTrue(wrapped.resource());
    assertSame(service, wrapped.loader());
    assertNotSame(Thread.currentThread(), wrapped.thread());
  }

  /** A way of running a task on another thread through ServiceExecutors. */
  interface Way {
    // Makes the wrapper now, with the test thread's context loader in place;
    // the supplier runs the task on another thread and waits for what it saw.
    Supplier<Seen> prepare() throws Exception;
  }

  record Case(String name, boolean explicit, Way way) {}

  private static Seen await(CompletableFuture<Seen> future) {
    try {
      return future.get(10, TimeUnit.SECONDS);
    } catch (Exception e) {
      throw new AssertionError(e);
    }
  }

  // Calls the task on a thread of the shared pool. (Joining a task submitted to
  // the pool may run it on the joining thread instead.)
  private static Seen callOnTheSharedPool(Callable<Seen> task) {
    CompletableFuture<Seen> seen = new CompletableFuture<>();
    ForkJoinPool.commonPool().execute(() -> {
      try {
        seen.complete(task.call());
      } catch (Exception e) {
        seen.completeExceptionally(e);
      }
    });
    return await(seen);
  }

  private static Seen onNewThread(ThreadFactory factory) {
    CompletableFuture<Seen> seen = new CompletableFuture<>();
    Thread thread = factory.newThread(() -> seen.complete(look()));
    thread.start();
    return await(seen);
  }

  private static final List<Case> CASES = List.of(
      new Case("wrap(Executor)", false, () -> {
        Executor pool = ServiceExecutors.wrap(ForkJoinPool.commonPool());
        return () -> await(CompletableFuture.supplyAsync(ServiceExecutorsTest::look, pool));
      }),
      new Case("wrap(Executor, ClassLoader)", true, () -> {
        Executor pool = ServiceExecutors.wrap(ForkJoinPool.commonPool(), service);
        return () -> await(CompletableFuture.supplyAsync(ServiceExecutorsTest::look, pool));
      }),
      new Case("wrapSupplier", false, () -> {
        Supplier<Seen> task = ServiceExecutors.wrapSupplier(ServiceExecutorsTest::look);
        return () -> await(CompletableFuture.supplyAsync(task, ForkJoinPool.commonPool()::execute));
      }),
      new Case("wrapSupplier(loader)", true, () -> {
        Supplier<Seen> task = ServiceExecutors.wrapSupplier(ServiceExecutorsTest::look, service);
        return () -> await(CompletableFuture.supplyAsync(task, ForkJoinPool.commonPool()::execute));
      }),
      new Case("wrapCallable", false, () -> {
        Callable<Seen> task = ServiceExecutors.wrapCallable(ServiceExecutorsTest::look);
        return () -> callOnTheSharedPool(task);
      }),
      new Case("wrapCallable(loader)", true, () -> {
        Callable<Seen> task = ServiceExecutors.wrapCallable(ServiceExecutorsTest::look, service);
        return () -> callOnTheSharedPool(task);
      }),
      new Case("wrapRunnable", false, () -> {
        CompletableFuture<Seen> seen = new CompletableFuture<>();
        Runnable task = ServiceExecutors.wrapRunnable(() -> seen.complete(look()));
        return () -> {
          ForkJoinPool.commonPool().execute(task);
          return await(seen);
        };
      }),
      new Case("wrapRunnable(loader)", true, () -> {
        CompletableFuture<Seen> seen = new CompletableFuture<>();
        Runnable task = ServiceExecutors.wrapRunnable(() -> seen.complete(look()), service);
        return () -> {
          ForkJoinPool.commonPool().execute(task);
          return await(seen);
        };
      }),
      new Case("threadFactory", false, () -> {
        ThreadFactory factory = ServiceExecutors.threadFactory();
        return () -> onNewThread(factory);
      }),
      new Case("threadFactory(loader)", true, () -> {
        ThreadFactory factory = ServiceExecutors.threadFactory(service);
        return () -> onNewThread(factory);
      }),
      new Case("forkJoinThreadFactory, parallel stream", false, () -> {
        ForkJoinPool.ForkJoinWorkerThreadFactory factory = ServiceExecutors.forkJoinThreadFactory();
        return () -> parallelStreamIn(factory);
      }),
      new Case("forkJoinThreadFactory(loader), parallel stream", true, () -> {
        ForkJoinPool.ForkJoinWorkerThreadFactory factory =
            ServiceExecutors.forkJoinThreadFactory(service);
        return () -> parallelStreamIn(factory);
      }));

  // Runs a parallel stream from a task of a pool of the factory; what its first
  // element saw, after checking that every element saw the same loader.
  private static Seen parallelStreamIn(ForkJoinPool.ForkJoinWorkerThreadFactory factory) {
    ForkJoinPool pool = new ForkJoinPool(3, factory, null, false);
    try {
      List<Seen> seen = CompletableFuture.supplyAsync(
          () -> IntStream.range(0, 64).parallel().mapToObj(i -> look()).toList(), pool).join();
      for (Seen s : seen) {
        assertEquals(seen.get(0).loader(), s.loader());
        assertTrue(s.thread() instanceof java.util.concurrent.ForkJoinWorkerThread);
      }
      return seen.get(0);
    } finally {
      pool.shutdown();
    }
  }

  @Test
  public void everyWayCarriesTheLoaderCapturedWhenItWasMade() throws Exception {
    for (Case c : CASES) {
      // The implicit forms take the loader in place when they are made; the
      // explicit ones the loader given, whatever is in place.
      setContextLoader(c.explicit() ? elsewhere : service);
      Supplier<Seen> run = c.way().prepare();
      setContextLoader(elsewhere);  // what is in place when the work runs

      Seen seen = run.get();
      assertNotSame(c.name(), Thread.currentThread(), seen.thread());
      assertSame(c.name(), service, seen.loader());
      assertTrue(c.name(), seen.resource());
      assertSame(c.name(), elsewhere, Thread.currentThread().getContextClassLoader());
    }
  }

  /** A task form, wrapped with a loader and run on the calling thread. */
  interface Wrapped {
    void run(Runnable body, ClassLoader loader) throws Exception;
  }

  @Test
  public void theThreadGetsItsOwnLoaderBackAlsoWhenTheTaskThrows() throws Exception {
    record Form(String name, Wrapped wrapped) {}
    List<Form> forms = List.of(
        new Form("wrapRunnable", (body, loader) ->
            ServiceExecutors.wrapRunnable(body, loader).run()),
        new Form("wrapCallable", (body, loader) ->
            ServiceExecutors.wrapCallable(() -> {
              body.run();
              return null;
            }, loader).call()),
        new Form("wrapSupplier", (body, loader) ->
            ServiceExecutors.wrapSupplier(() -> {
              body.run();
              return null;
            }, loader).get()),
        new Form("wrap(direct executor)", (body, loader) ->
            ServiceExecutors.wrap(Runnable::run, loader).execute(body)));
    RuntimeException failure = new IllegalStateException("the task fails");
    for (Form form : forms) {
      setContextLoader(elsewhere);
      ClassLoader[] inside = new ClassLoader[1];
      form.wrapped().run(() -> inside[0] = look().loader(), service);
      assertSame(form.name(), service, inside[0]);
      assertSame(form.name(), elsewhere, Thread.currentThread().getContextClassLoader());

      // A task that changes the loader itself, then throws.
      RuntimeException thrown = assertThrows(form.name(), RuntimeException.class,
          () -> form.wrapped().run(() -> {
            setContextLoader(null);
            throw failure;
          }, service));
      assertSame(form.name(), failure, thrown);
      assertSame(form.name(), elsewhere, Thread.currentThread().getContextClassLoader());

      // A null loader is carried as such.
      form.wrapped().run(() -> inside[0] = look().loader(), null);
      assertNull(form.name(), inside[0]);
      assertSame(form.name(), elsewhere, Thread.currentThread().getContextClassLoader());
    }

    Exception checked = new IOException("checked");
    assertSame(checked, assertThrows(IOException.class,
        () -> ServiceExecutors.wrapCallable(() -> {
          throw checked;
        }, service).call()));
    assertSame(elsewhere, Thread.currentThread().getContextClassLoader());
  }

  @Test
  public void aPoolThreadServesPlainTasksWithItsOwnLoaderAfterAWrappedOne() throws Exception {
    ThreadFactory plainThreads = task -> {
      Thread thread = new Thread(task, "plain");
      thread.setContextClassLoader(elsewhere);
      return thread;
    };
    ExecutorService single = Executors.newSingleThreadExecutor(plainThreads);
    try {
      Executor wrapped = ServiceExecutors.wrap(single, service);
      CompletableFuture<Seen> first = CompletableFuture.supplyAsync(ServiceExecutorsTest::look,
          wrapped);
      CompletableFuture<Object> failing = CompletableFuture.supplyAsync(() -> {
        throw new IllegalStateException("fails on the pool thread");
      }, wrapped);
      Seen after = single.submit(ServiceExecutorsTest::look).get(10, TimeUnit.SECONDS);

      Seen inWrapped = first.get(10, TimeUnit.SECONDS);
      assertSame(service, inWrapped.loader());
      ExecutionException failed = assertThrows(ExecutionException.class,
          () -> failing.get(10, TimeUnit.SECONDS));
      assertTrue(failed.getCause() instanceof IllegalStateException);
      assertSame("the same thread", inWrapped.thread(), after.thread());
      assertSame(elsewhere, after.loader());
      assertFalse(after.resource());
    } finally {
      single.shutdown();
      assertTrue(single.awaitTermination(10, TimeUnit.SECONDS));
    }
  }

  @Test
  public void factoryThreadsAreNamedDaemonsWithTheLoaderWhoeverAsks() throws Exception {
    setContextLoader(service);
    ThreadFactory first = ServiceExecutors.threadFactory();
    ThreadFactory second = ServiceExecutors.threadFactory();
    setContextLoader(elsewhere);

    // A thread asked for by a thread of another loader, and by a daemon of it.
    Thread a = first.newThread(() -> {});
    Thread[] fromDaemon = new Thread[1];
    Thread asker = new Thread(() -> fromDaemon[0] = first.newThread(() -> {}));
    asker.setDaemon(true);
    asker.setContextClassLoader(null);
    asker.setPriority(Thread.MIN_PRIORITY);
    asker.start();
    asker.join(10_000);
    Thread c = second.newThread(() -> {});

    for (Thread t : List.of(a, fromDaemon[0], c)) {
      assertSame(t.getName(), service, t.getContextClassLoader());
      assertTrue(t.getName(), t.isDaemon());
      assertEquals(t.getName(), Thread.NORM_PRIORITY, t.getPriority());
      assertTrue(t.getName(), t.getName().startsWith("scratch.jar-pool-"));
    }
    assertNotEquals(a.getName(), fromDaemon[0].getName());
    assertNotEquals(a.getName(), c.getName());
    assertTrue(a.getName(), a.getName().endsWith("-thread-1"));
    assertTrue(fromDaemon[0].getName(), fromDaemon[0].getName().endsWith("-thread-2"));

    // The task given is the one the thread runs.
    CompletableFuture<Seen> ran = new CompletableFuture<>();
    Thread runner = ServiceExecutors.threadFactory(service).newThread(() -> ran.complete(look()));
    runner.start();
    Seen seen = ran.get(10, TimeUnit.SECONDS);
    assertSame(runner, seen.thread());
    assertTrue(seen.resource());
  }

  @Test
  public void nullExecutorsAndTasksFailWhenWrapped() {
    Executor wrapped = ServiceExecutors.wrap(Runnable::run);
    List<Runnable> calls = List.of(
        () -> ServiceExecutors.wrap(null),
        () -> ServiceExecutors.wrap(null, service),
        () -> ServiceExecutors.wrapRunnable(null),
        () -> ServiceExecutors.wrapCallable(null),
        () -> ServiceExecutors.wrapSupplier(null, service),
        () -> wrapped.execute(null));
    for (int i = 0; i < calls.size(); i++) {
      assertThrows("call " + i, NullPointerException.class, calls.get(i)::run);
    }
  }
}
