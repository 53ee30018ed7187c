package pool;

import com.ardenwick.tolbry.ServiceCommand;
import com.ardenwick.tolbry.ServiceExecutors;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.Executor;
import java.util.concurrent.ForkJoinPool;
import java.util.concurrent.TimeUnit;
import java.util.function.Supplier;

/**
 * A service in a jar that holds the resource pool/marker.txt. Each command looks
 * the resource up through the context class loader on the calling thread, on a
 * thread of the shared pool, and on the threads that ServiceExecutors gives it,
 * and reports what each saw as its error text:
 * "caller=B plain=B wrapped=B supplier=B factory=B".
 */
public class Pooled {
  static final String RESOURCE = "pool/marker.txt";

  static boolean seesResource() {
    ClassLoader loader = Thread.currentThread().getContextClassLoader();
    return loader != null && loader.getResource(RESOURCE) != null;
  }

  public boolean Init() {
    return true;
  }

  public boolean Command() {
    ServiceCommand call = ServiceCommand.current();
    try {
      // The pool's own execute, named through a method reference: given the pool
      // itself, CompletableFuture starts a thread per task instead (which inherits
      // the caller's loader) when the pool's parallelism is below 2.
      Executor plainPool = ForkJoinPool.commonPool()::execute;
      boolean caller = seesResource();
      boolean plain = await(CompletableFuture.supplyAsync(Pooled::seesResource, plainPool));
      boolean wrapped = await(CompletableFuture.supplyAsync(Pooled::seesResource,
          ServiceExecutors.wrap(ForkJoinPool.commonPool())));
      Supplier<Boolean> task = ServiceExecutors.wrapSupplier(Pooled::seesResource);
      boolean supplier = await(CompletableFuture.supplyAsync(task, plainPool));

      CompletableFuture<Boolean> onThread = new CompletableFuture<>();
      Thread thread = ServiceExecutors.threadFactory()
          .newThread(() -> onThread.complete(seesResource()));
      thread.start();
      boolean factory = await(onThread);
      thread.join();

      call.setError("caller=" + caller + " plain=" + plain + " wrapped=" + wrapped
          + " supplier=" + supplier + " factory=" + factory, 0, "");
      return true;
    } catch (Exception e) {
      call.setError("failed: " + e, 1, "");
      return false;
    }
  }

  public boolean Exit() {
    return true;
  }

  private static boolean await(CompletableFuture<Boolean> result) throws Exception {
    return result.get(30, TimeUnit.SECONDS);
  }
}
