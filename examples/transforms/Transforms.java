package examples;

import com.ardenwick.tolbry.ServiceCommand;
import com.ardenwick.tolbry.ServiceExecutors;
import java.util.ArrayList;
import java.util.List;
import java.util.ServiceLoader;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CompletionException;
import java.util.concurrent.Executor;
import java.util.concurrent.ForkJoinPool;

/**
 * A service that does its work on the shared pool: for every word of the parameter
 * "words" (separated by spaces) a task of {@link CompletableFuture} applies every
 * {@link Transform} that {@link ServiceLoader} finds, and the service adds one
 * header per word, such as {@code X-Transformed: Ada: upper=ADA reversed=adA}.
 *
 * <p>{@code ServiceLoader.load(Transform.class)} looks for the providers through
 * the thread's context class loader. On the thread of a service call that is the
 * service's own loader, which sees this jar and its META-INF/services file; on a
 * thread of {@link ForkJoinPool#commonPool()} it is the VM's system class loader,
 * which does not. So the tasks run through {@link ServiceExecutors#wrap(Executor)},
 * which gives them the caller's loader. The parameter "pool=plain" runs them on the
 * pool as it is, to show what happens without it: no transform is found and the
 * command fails. (In a plain {@code java -cp} run, as in a unit test, the system
 * class loader sees this jar, and both ways work.)
 *
 * <p>Try it with tbhost:
 *
 * <pre>
 * tbhost command build/examples/transforms/examples.Transforms -p "words=Ada Grace"
 * tbhost command build/examples/transforms/examples.Transforms -p "words=Ada" -p pool=plain
 * </pre>
 */
public class Transforms {
  // Error codes this service reports with setError.
  private static final int ERROR_NO_WORDS = 1;
  private static final int ERROR_NO_TRANSFORMS = 2;

  public Transforms() {}

  public boolean Init() {
    return true;
  }

  public boolean Command() {
    ServiceCommand cmd = ServiceCommand.current();
    String text = cmd.getParameter("words").strip();
    if (text.isEmpty()) {
      cmd.setError("The parameter words is missing or empty", ERROR_NO_WORDS, "");
      return false;
    }

    // Made here, during the service call, so that it captures this call's context
    // loader: the service's own.
    Executor pool = cmd.getParameter("pool").equals("plain")
        ? ForkJoinPool.commonPool()::execute  // the pool as it is, for comparison
        : ServiceExecutors.wrap(ForkJoinPool.commonPool());

    List<CompletableFuture<String>> results = new ArrayList<>();
    for (String word : text.split(" +")) {
      results.add(CompletableFuture.supplyAsync(() -> transform(word), pool));
    }
    // The tasks run on pool threads, which are in no host call: only this thread
    // talks to the host.
    for (CompletableFuture<String> result : results) {
      try {
        cmd.addHttpHeader("X-Transformed", result.join());
      } catch (CompletionException e) {
        cmd.setError(e.getCause().getMessage(), ERROR_NO_TRANSFORMS, "Transforms.Command");
        return false;
      }
    }
    return true;
  }

  // Runs on a pool thread: "word: name=result ..." for every transform found.
  private static String transform(String word) {
    StringBuilder line = new StringBuilder(word).append(':');
    int found = 0;
    for (Transform t : ServiceLoader.load(Transform.class)) {  // the context loader
      line.append(' ').append(t.name()).append('=').append(t.apply(word));
      found++;
    }
    if (found == 0) {
      throw new IllegalStateException(
          "No transform found: the pool thread's context class loader does not see the jar");
    }
    return line.toString();
  }

  public boolean Exit() {
    // Nothing to stop: the shared pool is not the service's. A service with an
    // executor of its own (ServiceExecutors.threadFactory()) shuts it down here.
    return true;
  }
}
